/*
 * Builds the reports the commands print and returns them as strings, leaving the output to the
 * caller. StatusText and StatusJSON walk the same store::Status, one entry per source, and
 * NoStoreText and NoStoreJSON answer for a path without a store. collectSummary describes a single
 * run from its result and the caller's notes. The two listings sort each folder by the first case
 * that fits: excluded, unreadable, then one with a size or file count. Paths, source ids and
 * folder names pass through util::Shown in plain text and JSONString in JSON.
 */
#include "cli/report.h"

#include "util/text.h"

namespace zc::cli {

using util::JSONString;

namespace {

// The separator goes before each item but the first, so an empty list gives an empty string and
// one item stands alone.
std::string joined(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "" : sep) + items[i];
  return out;
}

// A run's error as one line: its first line, "…" when more followed.
std::string oneLine(const std::string& text) {
  // A carriage return ends the line too, so "disk full\r\nretry" becomes "disk full…".
  const size_t nl = text.find_first_of("\r\n");
  return nl == std::string::npos ? text : text.substr(0, nl) + "\u2026";
}

}  // namespace

std::string StatusText(const store::Status& s) {
  // Every text comes from the store file, which other programs write too.
  using util::Shown;
  std::string out = "orvel: " + Shown(s.Path) + "\n";
  out += "  messages: " + std::to_string(s.Messages) + " (fts rows: " + std::to_string(s.FTSRows) + ")\n";
  for (const store::SourceStatus& src : s.Sources) {
    out += "  source " + Shown(src.SourceID) + " (" + Shown(src.Kind) + ", " + Shown(src.Channel) + ")\n";
    out += "    in: " + std::to_string(src.In) + "  out: " + std::to_string(src.Out) +
           "  threads: " + std::to_string(src.Threads) + "\n";
    // FirstTS alone decides whether the span is printed.
    if (!src.FirstTS.empty())
      out += "    span: " + Shown(src.FirstTS) + " \u2192 " + Shown(src.LastTS) + "\n";
    if (!src.LastRunAt.empty()) {
      out += "    last run: " + Shown(src.LastRunAt) + " (" + Shown(src.LastRunOK) + ")\n";
    }
    if (!src.SelfAddrs.empty()) out += "    addresses: " + Shown(joined(src.SelfAddrs, ", ")) + "\n";
    // LastRunOK is a status word, not a flag: collect::Run records "ok", "partial" or "failed". A
    // partial run's note therefore shows up here as its last error.
    if (src.LastRunOK != "ok" && !src.LastRunError.empty()) {
      out += "    last error: " + Shown(oneLine(src.LastRunError)) + "\n";
    }
  }
  out += "  on disk: " + util::Megabytes(static_cast<uint64_t>(s.SizeBytes)) + " MB (schema version " +
         Shown(s.SchemaVersion) + ")\n";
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
    // Each key is written for each source even when its value is empty, where StatusText drops the
    // line, so a reader can count on the keys being there.
    out += "{\"source_id\":" + JSONString(src.SourceID) + ",\"kind\":" + JSONString(src.Kind) +
           ",\"channel\":" + JSONString(src.Channel) + ",\"in\":" + std::to_string(src.In) +
           ",\"out\":" + std::to_string(src.Out) + ",\"first_ts\":" + JSONString(src.FirstTS) +
           ",\"last_ts\":" + JSONString(src.LastTS) + ",\"threads\":" + std::to_string(src.Threads) +
           ",\"last_run_at\":" + JSONString(src.LastRunAt) +
           ",\"last_run_status\":" + JSONString(src.LastRunOK) +
           ",\"self_addrs\":" + util::JSONStringList(src.SelfAddrs) +
           ",\"last_run_error\":" + JSONString(src.LastRunOK != "ok" ? oneLine(src.LastRunError) : "") + "}";
  }
  out += "],\"size_bytes\":" + std::to_string(s.SizeBytes) +
         ",\"schema_version\":" + JSONString(s.SchemaVersion) + "}\n";
  return out;
}

std::string NoStoreText(const std::string& path) {
  return "orvel: no store yet at " + util::Shown(path) +
         "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n";
}

// Has to carry the same top-level keys as StatusJSON; a key added there needs its empty value
// here.
std::string NoStoreJSON(const std::string& path) {
  // The shape of a present store's, so a reader needs no second case.
  return "{\"store\":" + JSONString(path) +
         ",\"exists\":false,\"messages\":0,\"fts_rows\":0,\"sources\":[],\"size_bytes\":0,\"schema_version\":"
         "\"\"}\n";
}

std::string collectSummary(const std::string& headline, const std::string& source_id,
                           const ingest::Result& res, const SummaryNotes& notes) {
  std::string out = headline + "\n";
  out += "  source:   " + util::Shown(source_id) + "\n";
  // Nothing was read in this case, so a row of zero counts would look like a file without
  // messages.
  if (notes.Unchanged) {
    out += "  messages: none read \u2014 the file is unchanged since it was last collected\n";
  } else {
    out += "  messages: " + std::to_string(res.New) + " new, " + std::to_string(res.Dup) + " duplicate, " +
           std::to_string(res.Skipped) + " skipped\n";
  }
  // As an excluded folder is reported: what was left out on purpose.
  if (res.Excluded > 0)
    out += "  excluded: " + std::to_string(res.Excluded) + (res.Excluded == 1 ? " message" : " messages") +
           " (labelled spam or trash — never collected)\n";
  const store::Overlap& o = notes.Overlap;
  // Strictly more than half must match: of 100 checked, 50 gives 100 > 100 and no lines, while 51
  // gives 102 > 100 and prints them. With nothing checked and nothing matched, 0 > 0 keeps it
  // quiet.
  if (!o.SourceID.empty() && o.Matched * 2 > o.Checked) {
    // Fewer checked than new means only a part was compared: with 5000 new, 1000 checked and 800
    // matched it reads "800 of the first 1000 new messages".
    const std::string of = o.Checked < res.New ? " of the first " : " of the ";
    out += "  overlap:  " + std::to_string(o.Matched) + of + std::to_string(o.Checked) +
           " new messages are in source " + util::Shown(o.SourceID) + " too\n";
    out += "            (a different --self, --kind or --source makes a new source)\n";
  }
  // collect::Run records a finished run with a non-empty FirstErr as partial. Skipped messages
  // alone make it partial too, but then no note is printed.
  if (!res.FirstErr.empty())
    out += "  note:     " + util::Shown(res.FirstErr) + " (run recorded as partial)\n";
  return out;
}

std::string storeListing(const std::vector<tbdrop::Profile>& profiles) {
  std::string out;
  for (const tbdrop::Profile& p : profiles) {
    out += "profile " + util::Shown(p.Dir) + "\n";
    for (const tbdrop::MailStore& s : p.Stores) {
      if (!s.Collected()) {
        out += "  " + util::PadRight("excluded", 8) + " " + util::Shown(s.Folder) + " — " + s.Skipped + "\n";
        continue;
      }
      // Has to come before the size is worked out, since any kind other than Maildir is given a
      // size in megabytes there.
      if (s.Kind == tbdrop::StoreKind::Unreadable) {
        out +=
            "  unreadable " + util::Shown(s.Folder) + " — cannot read: " + util::Shown(s.Unreadable) + "\n";
        continue;
      }
      // A Maildir keeps each message in a file of its own, so its size is given as a file count.
      const std::string size = s.Kind == tbdrop::StoreKind::Maildir
                                   ? " (" + std::to_string(s.Msgs) + " files)"
                                   : " (" + util::Megabytes(static_cast<uint64_t>(s.Bytes)) + " MB)";
      // Kind names are padded to the eight letters of "excluded" so the folder names line up.
      out += "  " + util::PadRight(tbdrop::KindName(s.Kind), 8) + " " + util::Shown(s.Folder) + size +
             (s.IsSent ? "  [sent-class]" : "") + "\n";
    }
  }
  return out;
}

std::string mailboxListing(const applemail::Library& lib) {
  std::string out = "library " + util::Shown(lib.Root) + "\n";
  for (const applemail::Mailbox& m : lib.Mailboxes) {
    if (!m.Skipped.empty()) {
      out += "  " + util::PadRight("excluded", 8) + " " + util::Shown(m.Folder) + " — " + m.Skipped + "\n";
      continue;
    }
    // Only a mailbox with no message folder at all ends here. One that has some and also a read
    // error goes on to the last line, which gives both, as in "(12 files); cannot read: " and the
    // reason.
    if (!m.Unreadable.empty() && m.MessageDirs.empty()) {
      out += "  unreadable " + util::Shown(m.Folder) + " — cannot read: " + util::Shown(m.Unreadable) + "\n";
      continue;
    }
    out += "  " + util::PadRight("emlx", 8) + " " + util::Shown(m.Folder) + " (" +
           std::to_string(m.FileCount) + " files)" + (m.IsSent ? "  [sent-class]" : "") +
           (m.Unreadable.empty() ? "" : "; cannot read: " + util::Shown(m.Unreadable)) + "\n";
  }
  return out;
}

}  // namespace zc::cli
