#include "mail/header.h"

#include <cstring>

#include "util/text.h"

namespace zc::mail {
namespace {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

int fieldIndex(std::string_view name) {
  for (size_t i = 0; i < kHeaderFields.size(); ++i) {
    if (util::EqualFold(name, kHeaderFields[i])) return static_cast<int>(i);
  }
  return -1;
}

constexpr int kTransferEncoding = 9;
static_assert(kHeaderFields[kTransferEncoding] == "Content-Transfer-Encoding");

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
  while (!after_colon.empty() && isSpaceByte(after_colon.back())) after_colon.remove_suffix(1);
  return after_colon;
}

}  // namespace

std::string_view Header::Get(std::string_view name) const {
  int i = fieldIndex(name);
  if (i < 0) return {};
  if (hide_cte_ && i == kTransferEncoding) return {};
  return values_[static_cast<size_t>(i)];
}

ErrorOr<Header> readHeaderBlock(std::string_view raw, bool need_blank_line, std::string_view* body) {
  Header h;
  size_t pos = 0;
  if (startsFolded(raw, 0)) {
    return Err("malformed initial line: " + std::string(nextLine(raw, &pos)));
  }
  std::string_view last_ignored;
  while (pos < raw.size()) {
    std::string_view line = nextLine(raw, &pos);
    std::string_view first = trimSpace(line);
    if (line.empty() || (first.empty() && !startsFolded(raw, pos))) {
      *body = raw.substr(pos);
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
      if (!folded) return Err("malformed header line: " + std::string(first));
      join();
      colon = joined.find(':');
      if (colon == std::string::npos) return Err("malformed header line: " + joined);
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
  if ((need_blank_line && !ended_at_line_break) || h.count_ == 0) {
    return Err("malformed header line: " + std::string(last_ignored));
  }
  *body = raw.substr(raw.size());
  return h;
}

}  // namespace zc::mail
