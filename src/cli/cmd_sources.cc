// sources: every source of the store and what was collected into it.
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "cli/store_commands.h"
#include "store/inventory.h"
#include "util/text.h"

namespace zc::cli {

namespace {

// Inputs listed per source in the text; --json lists every run.
constexpr size_t kInputsShown = 10;

// The byte count is passed on its own, so the text goes out as it stands, with a percent sign or a
// NUL byte in it taken as ordinary data.
void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// A run's error as one line: its first line, "…" when more followed.
std::string firstLine(const std::string& text) {
  // A carriage return ends the line as well as a newline, so text with "\r\n" endings is cut
  // before the "\r" and none reaches the terminal.
  const size_t nl = text.find_first_of("\r\n");
  return nl == std::string::npos ? text : text.substr(0, nl) + "\u2026";
}

constexpr std::string_view kHash = "#sha256:";
constexpr std::string_view kUnchanged = "#unchanged";

// A dropped file's input reference is its path, "#sha256:" and the hash:
// shown as the path and the hash's first digits.
std::string inputShown(const std::string& ref) {
  // The last marker counts, since a path may itself contain "#sha256:". Exactly 64 characters, the
  // hex length of a SHA-256, must follow it: with a path of 9 characters and the marker's 8, a
  // reference of 81 leaves 81 - 9 - 8 = 64. Anything else is shown whole.
  const size_t at = ref.rfind(kHash);
  if (at != std::string::npos && ref.size() - at - kHash.size() == 64) {
    return util::Shown(ref.substr(0, at)) + "  (sha256 " + ref.substr(at + kHash.size(), 12) + "\u2026)";
  }
  return util::Shown(ref);
}

// The input a run read: a dropped file is one input by its path, whatever
// hash it was read with, and also when a run found it unchanged (its
// reference is the path and "#unchanged").
std::string inputKey(const std::string& ref) {
  // "/a/b.mbox#unchanged" and "/a/b.mbox#sha256:" with its 64 digits both give "/a/b.mbox", which
  // is what lets sourcesText group the runs. The hash test must stay the same as in inputShown, or
  // a reference would be grouped one way and shown another.
  if (ref.ends_with(kUnchanged)) return ref.substr(0, ref.size() - kUnchanged.size());
  const size_t at = ref.rfind(kHash);
  if (at != std::string::npos && ref.size() - at - kHash.size() == 64) return ref.substr(0, at);
  return ref;
}

// Just 1 takes the singular; 0 reads as the plural.
std::string countOf(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string sourcesText(const std::string& path, const std::vector<store::SourceEntry>& sources) {
  using util::Shown;
  std::string out = "orvel: " + Shown(path) + "\n";
  if (sources.empty()) out += "  no sources yet\n";
  for (const store::SourceEntry& e : sources) {
    const store::SourceStatus& f = e.Figures;
    out += "source " + Shown(f.SourceID) + " (" + Shown(f.Kind) + ", " + Shown(f.Channel) + ")\n";
    if (!e.DisplayName.empty()) out += "  name:      " + Shown(e.DisplayName) + "\n";
    out += "  messages:  " + std::to_string(f.In + f.Out) + " (in: " + std::to_string(f.In) +
           "  out: " + std::to_string(f.Out) + ")  threads: " + std::to_string(f.Threads) + "\n";
    // An empty first timestamp stands for a source with no span to show, so the last one is not
    // tested on its own.
    if (!f.FirstTS.empty()) out += "  span:      " + Shown(f.FirstTS) + " \u2192 " + Shown(f.LastTS) + "\n";
    if (!f.SelfAddrs.empty()) {
      std::string addrs;
      for (const std::string& a : f.SelfAddrs) addrs += (addrs.empty() ? "" : ", ") + a;
      out += "  addresses: " + Shown(addrs) + "\n";
    }
    out += "  added:     " + Shown(e.CreatedAt) + "\n";
    // A source can be registered before anything was collected into it; the grouping below is then
    // skipped.
    if (e.Runs.empty()) {
      out += "  inputs:    none yet\n";
      continue;
    }
    // One entry per input, at the place of its newest run, with that run's
    // result and how many runs it had; shown by the newest reference that
    // names the hash it was read with.
    std::vector<const store::RunEntry*> newest;
    // Counts the runs of an input by its key, those past the kInputsShown limit included, so the
    // "(3 runs)" note is complete.
    std::map<std::string, int64_t> runs_of;
    // Holds pointers into e.Runs rather than copies, as `newest` does; both stay valid because the
    // list is const here and outlives the loop.
    std::map<std::string, const std::string*> shown_ref;
    for (const store::RunEntry& r : e.Runs) {
      const std::string key = inputKey(r.InputRef);
      // operator[] starts a new key at 0, so the first run met for an input is the one kept. That
      // is its newest run only as long as e.Runs comes newest first.
      if (runs_of[key]++ == 0) newest.push_back(&r);
      // An "#unchanged" reference carries no hash, so the search goes on to older runs. With the
      // runs "/a#unchanged" and then "/a#sha256:…", the entry takes its result from the first, its
      // name from the second, and a count of 2.
      if (!r.InputRef.ends_with(kUnchanged) && shown_ref.find(key) == shown_ref.end())
        shown_ref[key] = &r.InputRef;
    }
    out += "  inputs, newest first:\n";
    for (size_t i = 0; i < newest.size() && i < kInputsShown; ++i) {
      const store::RunEntry& r = *newest[i];
      const std::string key = inputKey(r.InputRef);
      // Nothing is found when all listed runs of the input ended as unchanged; the bare path from
      // the key is shown then.
      const auto ref = shown_ref.find(key);
      const std::string& name = ref != shown_ref.end() ? *ref->second : key;
      out += "    " + (name.empty() ? std::string("(no input recorded)") : inputShown(name)) + "\n";
      // A run that has not finished has no end time, so its start time stands in.
      out +=
          "      " + Shown(r.FinishedAt.empty() ? r.StartedAt : r.FinishedAt) + "  " + Shown(r.Status) + ": ";
      // Looks at the newest run's own reference, not at the one chosen for the name, which may
      // belong to an older run.
      if (r.InputRef.ends_with(kUnchanged)) {
        out += "unchanged since it was last collected";
      } else {
        out += std::to_string(r.New) + " new, " + std::to_string(r.Dup) + " duplicate";
      }
      const int64_t n = runs_of[key];
      if (n > 1) out += "  (" + countOf(n, "run", "runs") + ")";
      out += "\n";
      if (r.Status != "ok" && !r.Error.empty()) out += "      error: " + Shown(firstLine(r.Error)) + "\n";
    }
    // The comparison also keeps the unsigned subtraction from wrapping: 11 inputs give "1 older
    // input", 13 give "3 older inputs".
    if (newest.size() > kInputsShown) {
      out += "    \u2026 " +
             countOf(static_cast<int64_t>(newest.size() - kInputsShown), "older input", "older inputs") +
             " (sources --json lists every run)\n";
    }
  }
  return out;
}

// Unlike sourcesText, this groups nothing and shortens nothing: references, errors and runs are
// written in full and in the order given. "exists" is fixed to true because cmdSources answers for
// a missing store itself.
std::string sourcesJSON(const std::string& path, const std::vector<store::SourceEntry>& sources) {
  using util::JSONString;
  std::string out = "{\"store\":" + JSONString(path) + ",\"exists\":true,\"sources\":[";
  for (size_t i = 0; i < sources.size(); ++i) {
    const store::SourceEntry& e = sources[i];
    const store::SourceStatus& f = e.Figures;
    out += (i == 0 ? "" : ",");
    out += "{\"source_id\":" + JSONString(f.SourceID) + ",\"kind\":" + JSONString(f.Kind) +
           ",\"channel\":" + JSONString(f.Channel) + ",\"display_name\":" + JSONString(e.DisplayName) +
           ",\"created_at\":" + JSONString(e.CreatedAt) +
           ",\"self_addrs\":" + util::JSONStringList(f.SelfAddrs) +
           ",\"messages\":" + std::to_string(f.In + f.Out) + ",\"in\":" + std::to_string(f.In) +
           ",\"out\":" + std::to_string(f.Out) + ",\"first_ts\":" + JSONString(f.FirstTS) +
           ",\"last_ts\":" + JSONString(f.LastTS) + ",\"threads\":" + std::to_string(f.Threads) +
           ",\"runs\":[";
    for (size_t j = 0; j < e.Runs.size(); ++j) {
      const store::RunEntry& r = e.Runs[j];
      out += (j == 0 ? "" : ",");
      out += "{\"run_id\":" + std::to_string(r.RunID) + ",\"input_ref\":" + JSONString(r.InputRef) +
             ",\"started_at\":" + JSONString(r.StartedAt) + ",\"finished_at\":" + JSONString(r.FinishedAt) +
             ",\"status\":" + JSONString(r.Status) + ",\"messages_new\":" + std::to_string(r.New) +
             ",\"messages_dup\":" + std::to_string(r.Dup) + ",\"error\":" + JSONString(r.Error) + "}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace

void cmdSources(const std::vector<std::string>& args) {
  FlagSet fs("sources");
  defineFlags(fs, "sources");
  const std::string* db = fs.StringValue("db");
  const bool* json = fs.BoolValue("json");
  helpIfAsked(args, "sources");
  parseAnywhere(fs, args);
  if (!fs.Args().empty())
    badFlagValue(fs, "sources takes no arguments (got " + util::Quote(fs.Args()[0]) + ")");

  const std::string path = resolveDB(*db);
  // A missing store is a normal answer, not a failure. Its JSON has the same three keys as
  // sourcesJSON, so a reader can handle both with one shape.
  if (!storeExists(path)) {
    writeOut(*json ? "{\"store\":" + util::JSONString(path) + ",\"exists\":false,\"sources\":[]}\n"
                   : NoStoreText(path));
    return;
  }
  auto s = store::OpenReadOnly(path);
  if (!s) Fatal(openStoreError(s.error()));
  // The whole list is read before anything is printed, so a failed read leaves standard output
  // empty rather than with half a listing.
  auto sources = store::ListSources(*s);
  if (!sources) Fatal("read sources: " + sources.error().Message());
  writeOut(*json ? sourcesJSON(path, *sources) : sourcesText(path, *sources));
  (void)s->Close();
}

}  // namespace zc::cli
