#include "mail/mime.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "mail/charset.h"
#include "util/text.h"

namespace zc::mail {
namespace {

// Continued parameters beyond this many pieces are ignored; real file names
// use a handful, and the bound keeps a hostile header from costing memory.
constexpr size_t kMaxPieces = 4096;

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && util::IsASCIISpace(s.front())) s.remove_prefix(1);
  return s;
}

bool isTSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isTokenChar(char c) { return c > 0x20 && c < 0x7F && !isTSpecial(c); }

// Splits a token off the front of `*s`.
std::string_view token(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && isTokenChar((*s)[n])) ++n;
  std::string_view t = s->substr(0, n);
  s->remove_prefix(n);
  return t;
}

// A token or a quoted string. A backslash escapes only a special character;
// before anything else it is a literal backslash, as mail clients write
// Windows paths unescaped. Returns false when nothing could be read.
bool value(std::string_view* s, std::string* out) {
  out->clear();
  if (s->empty()) return false;
  if (s->front() != '"') {
    std::string_view t = token(s);
    out->assign(t);
    return !t.empty();
  }
  for (size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s->size() && isTSpecial((*s)[i + 1])) {
      out->push_back((*s)[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out->push_back(c);
  }
  return false;  // no closing quote
}

std::optional<std::string> percentUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = util::HexDigit(s[i + 1]);
    const int lo = util::HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The charset of an RFC 2231 value ("charset'language'percent-encoded"),
// and the encoded text after the second quote.
std::optional<std::pair<std::string_view, std::string_view>> split2231(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  return std::make_pair(v.substr(0, q1), v.substr(q2 + 1));
}

struct Piece {
  std::string value;
  bool encoded = false;
};

// What was seen of one parameter the walk reads, in its plain, extended
// ("name*") and continued ("name*0", "name*1*", ...) forms. The extended
// and continued forms are joined as bytes and decoded in the charset that
// their first piece names ("Caf%E9" in iso-8859-1 is "Café"); when that
// cannot be done, the plain form stands.
struct Param {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  std::vector<std::optional<Piece>> pieces;

  std::optional<std::string> resolve() const {
    if (extended) {
      auto parts = split2231(*extended);
      auto bytes = parts ? percentUnescape(parts->second) : std::nullopt;
      auto text = bytes ? decodeCharset(parts->first, *bytes) : std::nullopt;
      return text ? text : plain;
    }
    if (pieces.empty() || !pieces[0]) return plain;
    std::string bytes;
    std::string_view charset;
    for (size_t n = 0; n < pieces.size() && pieces[n]; ++n) {
      const Piece& p = *pieces[n];
      std::string_view encoded = p.value;
      if (!p.encoded) {
        bytes += p.value;
        continue;
      }
      if (n == 0) {
        if (auto parts = split2231(p.value)) {
          charset = parts->first;
          encoded = parts->second;
        }
      }
      auto d = percentUnescape(encoded);
      if (!d) {
        if (plain) return plain;
        continue;  // a broken piece is left out
      }
      bytes += *d;
    }
    auto text = decodeCharset(charset, bytes);
    if (!text) return plain ? plain : std::optional<std::string>(std::move(bytes));
    return text;
  }
};

// Boyer-Moore-Horspool search for a multipart delimiter: on attachment
// bodies it skips about the delimiter's length per step, so the walk passes
// over base64 data at memory speed. (Written out because not every standard
// library ships std::boyer_moore_horspool_searcher.)
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {
    skip_.fill(needle.size());
    for (size_t i = 0; i + 1 < needle.size(); ++i) {
      skip_[static_cast<unsigned char>(needle[i])] = needle.size() - 1 - i;
    }
  }

  size_t Find(std::string_view hay, size_t from) const {
    const size_t m = needle_.size();
    if (m == 0 || hay.size() < m) return std::string_view::npos;
    const char last = needle_[m - 1];
    for (size_t i = from; i <= hay.size() - m;) {
      char c = hay[i + m - 1];
      if (c == last && std::memcmp(hay.data() + i, needle_.data(), m - 1) == 0) return i;
      i += skip_[static_cast<unsigned char>(c)];
    }
    return std::string_view::npos;
  }

 private:
  std::string_view needle_;
  std::array<size_t, 256> skip_;
};

constexpr std::array<std::string_view, 6> kParams = {"charset",  "boundary", "name",
                                                     "filename", "format",   "delsp"};

// Stores `v` unless the same key was given before: the first value wins,
// as mail programs read a parameter given twice.
void store(std::optional<std::string>* slot, std::string v) {
  if (!*slot) *slot = std::move(v);
}

// Records one parameter.
void record(std::array<Param, kParams.size()>* params, std::string_view key, std::string v) {
  size_t star = key.find('*');
  std::string_view base = key.substr(0, star);
  auto it = std::find(kParams.begin(), kParams.end(), base);
  if (it == kParams.end()) return;  // a parameter nobody reads
  Param& p = (*params)[static_cast<size_t>(it - kParams.begin())];
  if (star == std::string_view::npos) return store(&p.plain, std::move(v));
  std::string_view rest = key.substr(star + 1);
  if (rest.empty()) return store(&p.extended, std::move(v));
  bool encoded = rest.back() == '*';
  if (encoded) rest.remove_suffix(1);
  // Piece numbers are plain decimals: "name*01" is not piece 1.
  if (rest.empty() || rest.size() > 4 || (rest.size() > 1 && rest[0] == '0')) return;
  size_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n >= kMaxPieces) return;
  if (p.pieces.size() <= n) p.pieces.resize(n + 1);
  if (p.pieces[n]) {
    // "name*1" and "name*1*" are different keys; the plain piece is used.
    // The same key again keeps its first value.
    if (p.pieces[n]->encoded && !encoded) p.pieces[n] = Piece{std::move(v), false};
    return;
  }
  p.pieces[n] = Piece{std::move(v), encoded};
}

}  // namespace

MediaParse parseMediaType(std::string_view v, MediaType* out) {
  *out = MediaType{};
  std::string lower = util::ASCIILower(v);
  std::string_view rest = trimLeft(lower);
  std::string type(token(&rest));
  if (type.empty()) return MediaParse::kBad;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    std::string_view sub = token(&rest);
    if (sub.empty()) return MediaParse::kBad;
    type += '/';
    type += sub;
  }
  if (!rest.empty() && rest.front() != ';' && !util::IsASCIISpace(rest.front())) return MediaParse::kBad;
  out->Type = type;
  // Parameter values keep their case: read them from `v` at the same offsets.
  rest = v.substr(static_cast<size_t>(rest.data() - lower.data()));

  // The parameters are read one by one; a malformed one ("charset=", ";;",
  // a missing ";", a value with characters a token may not hold) makes the
  // list malformed but does not hide the others: mail programs read them
  // too, and a lost boundary would lose every part of the message.
  std::array<Param, kParams.size()> params;
  bool bad = false;
  bool after_param = true;  // the type or a parameter was just read
  auto skipPast = [&](char c) {
    size_t at = rest.find(c);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  };
  while (true) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') {
      bad = bad || !after_param;
      after_param = false;
      rest.remove_prefix(1);
      continue;
    }
    bad = bad || after_param;  // no ";" before this parameter
    after_param = true;
    std::string key = util::ASCIILower(token(&rest));
    rest = trimLeft(rest);
    if (key.empty() || rest.empty() || rest.front() != '=') {
      bad = true;
      skipPast(';');
      after_param = false;
      continue;
    }
    rest = trimLeft(rest.substr(1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      if (!value(&rest, &val)) {
        bad = true;  // no closing quote: nothing after it can be told apart
        break;
      }
    } else {
      // A token, or what a mail program would take for one: everything up
      // to the next ";" or blank ("----=_Part_1", a name with 8-bit bytes).
      size_t n = 0;
      while (n < rest.size() && rest[n] != ';' && rest[n] != '"' && !util::IsASCIISpace(rest[n])) ++n;
      val.assign(rest.substr(0, n));
      rest.remove_prefix(n);
      if (val.empty()) {
        bad = true;
        continue;
      }
      if (!std::all_of(val.begin(), val.end(), isTokenChar)) bad = true;
    }
    record(&params, key, std::move(val));
  }
  std::string* fields[] = {&out->Charset,  &out->Boundary, &out->Name,
                           &out->Filename, &out->Format,   &out->DelSp};
  for (size_t i = 0; i < kParams.size(); ++i) {
    if (auto r = params[i].resolve()) *fields[i] = std::move(*r);
  }
  return bad ? MediaParse::kBadParams : MediaParse::kOk;
}

void readMultipart(std::string_view body, std::string_view boundary,
                   const std::function<bool(std::string_view)>& part) {
  const std::string dash = "--" + std::string(boundary);
  const Finder finder(dash);

  // The next "--boundary" at or after `from` that starts a line (or sits at
  // `line_start`, where the previous delimiter line ended).
  auto find = [&](size_t from, size_t line_start) -> size_t {
    while (from < body.size()) {
      size_t p = finder.Find(body, from);
      if (p == std::string_view::npos) return p;
      if (p == line_start || (p > 0 && body[p - 1] == '\n')) return p;
      from = p + 1;
    }
    return std::string_view::npos;
  };
  // After "--boundary": the offset where the next part starts, or npos when
  // the line is not a well-formed delimiter line.
  auto partStart = [&](size_t after) -> size_t {
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (after < body.size() && body[after] == '\n') return after + 1;
    if (after + 1 < body.size() && body[after] == '\r' && body[after + 1] == '\n') return after + 2;
    return std::string_view::npos;
  };
  auto isFinal = [&](size_t after) { return body.substr(after, 2) == "--"; };

  // Preamble: skip to the first delimiter line.
  size_t start = std::string_view::npos;
  for (size_t from = 0;;) {
    size_t p = find(from, 0);
    if (p == std::string_view::npos) return;
    size_t after = p + dash.size();
    if (isFinal(after)) return;
    start = partStart(after);
    if (start != std::string_view::npos) break;
    from = after;
  }

  while (true) {
    size_t p = start;
    size_t after = 0;
    for (size_t from = start;;) {
      p = find(from, start);
      if (p == std::string_view::npos) break;
      after = p + dash.size();
      // "--boundaryX..." is body text, not a delimiter.
      if (after >= body.size() || isFinal(after) || body[after] == ' ' || body[after] == '\t' ||
          body[after] == '\r' || body[after] == '\n') {
        break;
      }
      from = p + 1;
    }
    if (p == std::string_view::npos) {
      // The body ends inside this part.
      (void)part(body.substr(start));
      return;
    }
    size_t stop = p;
    if (stop > start && body[stop - 1] == '\n') {
      --stop;
      if (stop > start && body[stop - 1] == '\r') --stop;
    }
    if (!part(body.substr(start, stop - start))) return;
    if (isFinal(after)) return;
    start = partStart(after);
    if (start == std::string_view::npos) return;  // malformed delimiter line
  }
}

}  // namespace zc::mail
