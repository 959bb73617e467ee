#include "cli/report.h"

#include "util/text.h"

namespace zc::cli {

using util::JSONString;

std::string StatusText(const store::Status& s) {
  std::string out = "orvel: " + s.Path + "\n";
  out += "  messages: " + std::to_string(s.Messages) + " (fts rows: " + std::to_string(s.FTSRows) + ")\n";
  for (const store::SourceStatus& src : s.Sources) {
    out += "  source " + src.SourceID + " (" + src.Kind + ", " + src.Channel + ")\n";
    out += "    in: " + std::to_string(src.In) + "  out: " + std::to_string(src.Out) +
           "  threads: " + std::to_string(src.Threads) + "\n";
    if (!src.FirstTS.empty()) out += "    span: " + src.FirstTS + " \u2192 " + src.LastTS + "\n";
    if (!src.LastRunAt.empty()) out += "    last run: " + src.LastRunAt + " (" + src.LastRunOK + ")\n";
  }
  return out;
}

std::string StatusJSON(const store::Status& s) {
  std::string out = "{\"store\":" + JSONString(s.Path) +
                    ",\"exists\":true,\"messages\":" + std::to_string(s.Messages) +
                    ",\"fts_rows\":" + std::to_string(s.FTSRows) + ",\"sources\":[";
  bool first = true;
  for (const store::SourceStatus& src : s.Sources) {
    if (!first) out += ",";
    first = false;
    out += "{\"source_id\":" + JSONString(src.SourceID) + ",\"kind\":" + JSONString(src.Kind) +
           ",\"channel\":" + JSONString(src.Channel) + ",\"in\":" + std::to_string(src.In) +
           ",\"out\":" + std::to_string(src.Out) + ",\"first_ts\":" + JSONString(src.FirstTS) +
           ",\"last_ts\":" + JSONString(src.LastTS) + ",\"threads\":" + std::to_string(src.Threads) +
           ",\"last_run_at\":" + JSONString(src.LastRunAt) +
           ",\"last_run_status\":" + JSONString(src.LastRunOK) + "}";
  }
  out += "]}\n";
  return out;
}

std::string NoStoreText(const std::string& path) {
  return "orvel: no store yet at " + path + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n";
}

std::string NoStoreJSON(const std::string& path) {
  return "{\"store\":" + JSONString(path) + ",\"exists\":false,\"messages\":0}\n";
}

std::string collectSummary(const std::string& headline, const std::string& source_id,
                           const ingest::Result& res) {
  std::string out = headline + "\n";
  out += "  source:   " + source_id + "\n";
  out += "  messages: " + std::to_string(res.New) + " new, " + std::to_string(res.Dup) + " duplicate, " +
         std::to_string(res.Skipped) + " skipped\n";
  if (!res.FirstErr.empty())
    out += "  note:     " + util::Shown(res.FirstErr) + " (run recorded as partial)\n";
  return out;
}

}  // namespace zc::cli
