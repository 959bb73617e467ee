// search: finds messages in the store through its full-text index.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/store_commands.h"
#include "store/inventory.h"
#include "store/search.h"
#include "util/terminal.h"
#include "util/text.h"

namespace zc::cli {

namespace {

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Columns a character takes on a terminal: two for the wide characters of
// East Asian scripts (and emoji), none for combining marks, else one.
int columnsOf(uint32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F)) return 0;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

// `text` (already made safe for the terminal) in exactly `width` columns:
// cut with "…" when longer, padded with spaces when shorter.
std::string fitColumns(std::string_view text, int width) {
  int total = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [c, len] = util::FirstRune(rest);
    total += columnsOf(c);
    rest.remove_prefix(len);
  }
  std::string out;
  int used = 0;
  if (total <= width) {
    out = text;
    used = total;
  } else {
    for (std::string_view rest = text; !rest.empty();) {
      const auto [c, len] = util::FirstRune(rest);
      if (used + columnsOf(c) > width - 1) break;
      out.append(rest.substr(0, len));
      used += columnsOf(c);
      rest.remove_prefix(len);
    }
    out += "\u2026";
    ++used;
  }
  if (used < width) out.append(static_cast<size_t>(width - used), ' ');
  return out;
}

// A header as one line for the terminal: white space runs as one blank.
std::string oneLine(const std::string& text) {
  std::string flat;
  bool space = false;
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
  }
  return util::Shown(flat);
}

// The day of a message's time, as it carried it; blank when it has none.
std::string dayOf(const std::string& ts) { return ts.size() >= 10 ? ts.substr(0, 10) : std::string(); }

// A stored JSON list as JSON: the list when it is one, else its text as a
// string.
std::string jsonList(const std::string& stored) {
  auto items = util::ParseJSONStringList(stored);
  return items ? util::JSONStringList(*items) : util::JSONString(stored);
}

std::string hitJSON(const store::Hit& h) {
  char rank[32];
  std::snprintf(rank, sizeof rank, "%.6g", h.Rank);
  return "{\"id\":" + util::JSONString(h.ID) + ",\"source_id\":" + util::JSONString(h.SourceID) +
         ",\"direction\":" + util::JSONString(h.Direction) + ",\"ts\":" + util::JSONString(h.TS) +
         ",\"from_addr\":" + util::JSONString(h.From) + ",\"to_addrs\":" + jsonList(h.ToAddrs) +
         ",\"cc_addrs\":" + jsonList(h.CcAddrs) + ",\"subject\":" + util::JSONString(h.Subject) +
         ",\"body_text\":" + util::JSONString(h.BodyText) +
         ",\"thread_key\":" + util::JSONString(h.ThreadKey) +
         ",\"has_attachments\":" + std::to_string(h.HasAttachments) +
         ",\"attachment_names\":" + jsonList(h.AttachmentNames) +
         ",\"raw_ref\":" + util::JSONString(h.RawRef) +
         ",\"collected_at\":" + util::JSONString(h.CollectedAt) + ",\"rank\":" + rank + "}\n";
}

}  // namespace

void cmdSearch(const std::vector<std::string>& args) {
  FlagSet fs("search");
  defineFlags(fs, "search");
  const std::string* db = fs.StringValue("db");
  const std::string* source = fs.StringValue("source");
  const std::string* limit_flag = fs.StringValue("limit");
  const bool* json = fs.BoolValue("json");
  const bool* raw = fs.BoolValue("raw");
  helpIfAsked(args, "search");
  parseAnywhere(fs, args);

  int64_t limit = 0;
  const std::string& lv = *limit_flag;
  if (auto [end, ec] = std::from_chars(lv.data(), lv.data() + lv.size(), limit);
      lv.empty() || ec != std::errc() || end != lv.data() + lv.size() || limit < 0) {
    badFlagValue(fs, "invalid value " + util::Quote(lv) + " for -limit: not a whole number");
  }
  store::SearchQuery query;
  for (const std::string& w : fs.Args()) {
    if (!util::TrimSpace(w).empty()) query.Words.push_back(std::string(util::TrimSpace(w)));
  }
  if (query.Words.empty()) Fatal("search needs at least one word");
  query.Raw = *raw;
  query.SourceID = *source;
  // One more than shown says whether there are more.
  query.Limit = limit > 0 ? limit + 1 : 0;

  const std::string path = resolveDB(*db);
  requireStore(path);
  auto s = store::OpenReadOnly(path);
  if (!s) Fatal(openStoreError(s.error()));
  auto ids = store::SourceIDs(*s);
  if (!ids) Fatal("search: " + ids.error().Message());
  if (!query.SourceID.empty() && std::find(ids->begin(), ids->end(), query.SourceID) == ids->end()) {
    Fatal("no source " + util::Quote(query.SourceID) + " in " + path);
  }

  // The line fits the terminal (80 columns when it is not one): the day,
  // the sender, the subject and, when the store has several sources and
  // none was chosen, the source.
  int width = util::TerminalColumns(STDOUT_FILENO);
  if (width <= 0) width = 80;
  const bool show_source = query.SourceID.empty() && ids->size() > 1;
  constexpr int kDay = 10, kSender = 22, kGap = 2;
  size_t source_width = 0;
  if (show_source) {
    for (const std::string& id : *ids) source_width = std::max(source_width, util::Shown(id).size());
    source_width = std::min<size_t>(source_width, 22);
  }
  const int subject_width = std::max(10, width - 1 - kDay - kGap - kSender - kGap -
                                             (show_source ? kGap + static_cast<int>(source_width) : 0));

  int64_t shown = 0;
  bool more = false;
  auto r = store::Search(*s, query, [&](const store::Hit& h) {
    if (limit > 0 && shown == limit) {
      more = true;
      return;
    }
    ++shown;
    if (*json) {
      writeOut(hitJSON(h));
      return;
    }
    std::string line = fitColumns(dayOf(h.TS), kDay) + "  " + fitColumns(oneLine(h.From), kSender) + "  ";
    const std::string subject = h.Subject.empty() ? "(no subject)" : oneLine(h.Subject);
    if (show_source) {
      line += fitColumns(subject, subject_width) + "  " +
              fitColumns(util::Shown(h.SourceID), static_cast<int>(source_width));
    } else {
      line += fitColumns(subject, subject_width);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    writeOut(line + "\n");
  });
  if (!r) {
    // A raw query's own syntax error is the user's to mend: say it plainly.
    Fatal((*raw ? "query: " : "search: ") + r.error().Message());
  }
  if (!*json) {
    if (shown == 0) writeOut("no messages match\n");
    if (more) writeOut("(more match: --limit N shows more, --limit 0 all)\n");
  }
  (void)s->Close();
}

}  // namespace zc::cli
