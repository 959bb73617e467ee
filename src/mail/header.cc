#include "mail/header.h"

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace zc::mail {
namespace {

// A line quoted in an error is cut to this many bytes: a blob of binary
// data where a header line should be must not fill the run record.
constexpr size_t kQuotedLineBytes = 256;

tl::unexpected<Error> malformed(std::string_view what, std::string_view line) {
  return Err(std::string(what) + util::CutText(line, kQuotedLineBytes));
}

std::string_view trimSpace(std::string_view s) { return util::TrimBytes(s, util::IsHeaderSpace); }

int fieldIndex(std::string_view name) {
  for (size_t i = 0; i < kHeaderFields.size(); ++i) {
    if (util::EqualFold(name, kHeaderFields[i])) return static_cast<int>(i);
  }
  return -1;
}

// Splits off the next line of raw[*pos..]: the line without its LF or CRLF.
std::string_view nextLine(std::string_view raw, size_t* pos) {
  const char* start = raw.data() + *pos;
  size_t left = raw.size() - *pos;
  const void* nl = std::memchr(start, '\n', left);
  size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : left;
  *pos += nl ? len + 1 : len;
  std::string_view line(start, len);
  if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool startsFolded(std::string_view raw, size_t pos) {
  return pos < raw.size() && (raw[pos] == ' ' || raw[pos] == '\t');
}

// The text after the colon: leading blanks and tabs and trailing white space
// removed.
std::string_view fieldValue(std::string_view after_colon) {
  while (!after_colon.empty() && (after_colon.front() == ' ' || after_colon.front() == '\t')) {
    after_colon.remove_prefix(1);
  }
  while (!after_colon.empty() && util::IsHeaderSpace(after_colon.back())) after_colon.remove_suffix(1);
  return after_colon;
}

// A line that opens a field: a name of printable ASCII without blanks
// (blanks before the colon aside), then a colon. Empty names pass: such a
// line is ignored.
bool isFieldLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return std::all_of(name.begin(), name.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  int i = fieldIndex(name);
  if (i < 0) return {};
  return values_[static_cast<size_t>(i)];
}

ErrorOr<Header> readHeaderBlock(std::string_view raw, bool need_blank_line, std::string_view* body,
                                bool body_may_follow) {
  Header h;
  size_t pos = 0;
  if (startsFolded(raw, 0)) {
    if (body_may_follow) {
      *body = raw;
      return h;
    }
    return malformed("malformed initial line: ", nextLine(raw, &pos));
  }
  std::string_view last_ignored;
  while (pos < raw.size()) {
    const size_t line_start = pos;
    std::string_view line = nextLine(raw, &pos);
    std::string_view first = trimSpace(line);
    if (line.empty() || (first.empty() && !startsFolded(raw, pos))) {
      *body = raw.substr(pos);
      return h;
    }
    if (body_may_follow && !isFieldLine(first)) {
      *body = raw.substr(line_start);
      return h;
    }
    // Gather the continuation lines. Most fields have none: stay on views.
    size_t fold_begin = pos;
    while (startsFolded(raw, pos)) (void)nextLine(raw, &pos);
    bool folded = pos != fold_begin;

    size_t colon = first.find(':');
    std::string joined;
    auto join = [&]() {
      joined.assign(first);
      size_t p = fold_begin;
      while (p < pos) {
        std::string_view part = trimSpace(nextLine(raw, &p));
        joined.push_back(' ');
        joined.append(part);
      }
    };
    if (colon == std::string_view::npos) {
      if (!folded) return malformed("malformed header line: ", first);
      join();
      colon = joined.find(':');
      if (colon == std::string::npos) return malformed("malformed header line: ", joined);
    }
    std::string_view name =
        colon < first.size() ? first.substr(0, colon) : std::string_view(joined).substr(0, colon);
    if (name.empty()) {
      last_ignored = first;
      continue;
    }
    ++h.count_;
    int idx = fieldIndex(name);
    if (idx < 0 || h.seen_[static_cast<size_t>(idx)]) continue;
    h.seen_[static_cast<size_t>(idx)] = true;
    if (!folded) {
      h.values_[static_cast<size_t>(idx)] = fieldValue(first.substr(colon + 1));
      continue;
    }
    if (joined.empty()) join();
    const auto& kept = h.joined_.emplace_back(std::make_unique<std::string>(std::move(joined)));
    h.values_[static_cast<size_t>(idx)] = fieldValue(std::string_view(*kept).substr(colon + 1));
  }
  // The input ended without an empty line. A multipart sub-part with no
  // body ends right after its last header line: the line break before the
  // next delimiter belongs to the delimiter, and was the empty line.
  const bool ended_at_line_break = !raw.empty() && raw.back() == '\n';
  if (!body_may_follow && ((need_blank_line && !ended_at_line_break) || h.count_ == 0)) {
    return malformed("malformed header line: ", last_ignored);
  }
  *body = raw.substr(raw.size());
  return h;
}

}  // namespace zc::mail
