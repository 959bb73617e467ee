/*
 * Turns byte strings that may hold broken UTF-8 into text for terminals and JSON, and cuts, pads,
 * trims, splits and compares such strings. Much of the work runs through NextRune, which decodes
 * one character and moves an index; its callers remember where the character began, then copy
 * those bytes or write something in their place. A bad byte comes back as -1 after a step of one,
 * so the loops keep moving and each caller picks its own substitute. Functions that return
 * string_view point into the caller's buffer, which must outlive the result.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace zc::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes the code point at s[*i], advancing *i. Returns -1 for a byte that
// does not start a valid UTF-8 sequence (advancing by that one byte).
UChar32 NextRune(std::string_view s, size_t* i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // ICU's macro works with int32_t indexes, so it gets a pointer already moved to *i and the
  // length that remains.
  const int32_t n = static_cast<int32_t>(s.size() - *i);
  int32_t j = 0;
  UChar32 c = 0;
  U8_NEXT(p + *i, j, n, c);
  // U8_NEXT may have moved j over several bytes of a broken sequence. Stepping by one instead
  // reports each of them: E2 82 before an "A" gives -1 twice, then "A".
  if (c < 0) {
    *i += 1;
    return -1;
  }
  *i += static_cast<size_t>(j);
  return c;
}

bool IsPrintable(UChar32 c) {
  if (c == 0x20) return true;
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void AppendHex(std::string* out, uint32_t v, int digits) {
  // Highest digit first: 0x1b with two digits shifts by 4, then by 0, and appends "1b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xf]);
}

// The -1 of a bad byte counts as text, so trimming stops at it and Fields keeps it inside a field.
bool IsUSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The escapes every JSON string we write shares: \" \\ \n \r \t \b \f and
// \u00NN for the other controls. False when `c` needs none.
bool AppendJSONEscape(std::string* out, uint32_t c) {
  switch (c) {
    case '"':
      *out += "\\\"";
      return true;
    case '\\':
      *out += "\\\\";
      return true;
    case '\n':
      *out += "\\n";
      return true;
    case '\r':
      *out += "\\r";
      return true;
    case '\t':
      *out += "\\t";
      return true;
    case '\b':
      *out += "\\b";
      return true;
    case '\f':
      *out += "\\f";
      return true;
    default:
      // Serves both single bytes and whole code points: from 0x20 up the caller copies the
      // character itself, DEL included.
      if (c >= 0x20) return false;
      *out += "\\u00";
      AppendHex(out, c, 2);
      return true;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const UChar32 c = NextRune(s, &i);
    if (c < 0) {
      out += "\\x";
      // c is just -1 here, so the digits come from the byte in s: 0xff is written \xff.
      AppendHex(&out, static_cast<uint8_t>(s[start]), 2);
      continue;
    }
    // These two are printable, so they have to be dealt with before the test below. The `continue`
    // belongs to the outer loop; a `break` would append the character a second time, unescaped.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (IsPrintable(c)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          AppendHex(&out, static_cast<uint32_t>(c), 2);
        } else if (c < 0x10000) {
          out += "\\u";
          AppendHex(&out, static_cast<uint32_t>(c), 4);
        } else {
          out += "\\U";
          AppendHex(&out, static_cast<uint32_t>(c), 8);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// The characters that reorder the text around them on the terminal: the
// marks (U+200E, U+200F, U+061C), the embeddings and overrides
// (U+202A-U+202E) and the isolates (U+2066-U+2069). A file named
// "invoice\u202Efdp.exe" would otherwise show as "invoiceexe.pdf".
bool isDirectionalFormatting(UChar32 c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

// A backslash is copied as it stands, so the result is for reading and cannot be decoded back. A
// newline becomes \x0a, which keeps the text on one line.
std::string Shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const UChar32 c = NextRune(s, &i);
    // Has to come first, since -1 would also pass the c < 0x20 test of the next branch.
    if (c < 0) {
      out += "\\x";
      AppendHex(&out, static_cast<uint8_t>(s[start]), 2);
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      AppendHex(&out, static_cast<uint32_t>(c), 2);
    } else if (c >= 0x80 && c < 0xa0) {
      out += "\\u00";
      AppendHex(&out, static_cast<uint32_t>(c), 2);
    } else if (isDirectionalFormatting(c)) {
      out += "\\u";
      AppendHex(&out, static_cast<uint32_t>(c), 4);
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Mail text is mostly ASCII: skip it eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t w;
      // memcpy reads the word at any alignment. The mask looks at the top bit of all eight bytes,
      // so byte order does not matter; on a hit, i stays at the start of the word and the code
      // below steps through it.
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The loop above can stop exactly at the end, where s[i] would be out of range.
    if (i == s.size()) break;
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (NextRune(s, &i) < 0) return false;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  // Text that is already valid costs one check and one copy; the rebuild below is for the rest.
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  // Each bad byte grows from one byte to three, so the spare 16 cover eight of them before the
  // string has to grow.
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    if (NextRune(s, &i) < 0) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

std::string CutText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Whole characters only; a byte that is not valid UTF-8 counts as one.
  size_t end = 0;
  // `end` trails i by one character and keeps the last boundary within max. With "aé" (three
  // bytes) and max 2, é would end at 3, so "a…" comes back. The ellipsis is added on top of max.
  for (size_t i = 0; i < s.size();) {
    (void)NextRune(s, &i);
    if (i > max) break;
    end = i;
  }
  return std::string(s.substr(0, end)) + "…";
}

// Stops at the lead byte of character n + 1, which keeps the continuation bytes of character n:
// "éa" with n = 1 meets "a" at index 2 and returns the two bytes of é.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string PadRight(std::string_view s, size_t width) {
  // Counts code points and not bytes, so accented names line up; a bad byte counts as one.
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    (void)NextRune(s, &i);
    ++count;
  }
  std::string out(s);
  if (count < width) out.append(width - count, ' ');
  return out;
}

std::string Megabytes(uint64_t bytes) {
  char buf[64];
  // 1,234,567 bytes give "1.2". The largest uint64_t needs 14 digits before the point, well within
  // buf.
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6);
  return buf;
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  // Going byte by byte is enough: the bytes of a multi-byte character are all 0x80 or above and
  // cannot be taken for a quote, backslash or control.
  for (char ch : s) {
    if (!AppendJSONEscape(&out, static_cast<unsigned char>(ch))) out.push_back(ch);
  }
  out += '"';
  return out;
}

std::string JSONStringList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ',';
    out += '"';
    const std::string& s = items[k];
    size_t i = 0;
    while (i < s.size()) {
      const size_t start = i;
      const UChar32 c = NextRune(s, &i);
      switch (c) {
        // Left to the default branch, -1 would turn into a huge unsigned value that needs no
        // escape, and the bad byte would be copied raw.
        case -1:
          out += "\\ufffd";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        case 0x2028:
          out += "\\u2028";
          break;
        case 0x2029:
          out += "\\u2029";
          break;
        default:
          if (!AppendJSONEscape(&out, static_cast<uint32_t>(c))) out.append(s, start, i - start);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// The parser's exceptions end here and become an Err with the same message. One element that is
// not a string fails the whole list; no partial result is returned.
ErrorOr<std::vector<std::string>> ParseJSONStringList(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  std::vector<std::string> out;
  // Tested before is_array, because null is not an array and would be refused there.
  if (j.is_null()) return out;
  if (!j.is_array()) return Err("value is " + std::string(j.type_name()) + ", not an array of strings");
  for (const auto& v : j) {
    if (!v.is_string()) return Err("array holds a " + std::string(v.type_name()) + ", not a string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    if (!IsUSpace(NextRune(s, &i))) break;
    start = i;
  }
  // Walks back one character at a time. U8_PREV does not go below start, and `end` moves only over
  // white space, so the last visible character stays whole. For blank text start has already
  // reached the end and the loop does not run.
  size_t end = s.size();
  while (end > start) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t j = static_cast<int32_t>(end);
    UChar32 c = 0;
    U8_PREV(p, static_cast<int32_t>(start), j, c);
    if (!IsUSpace(c)) break;
    end = static_cast<size_t>(j);
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means no field is open. In " a  b" the "a" opens at 1 and is closed by the first space
  // after it; the second finds nothing open, so no empty field appears. "b" is still open at the
  // end and is added after the loop.
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    const size_t start = i;
    const bool space = IsUSpace(NextRune(s, &i));
    if (space) {
      if (field_start != std::string_view::npos) {
        out.push_back(s.substr(field_start, start - field_start));
        field_start = std::string_view::npos;
      }
    } else if (field_start == std::string_view::npos) {
      field_start = start;
    }
  }
  if (field_start != std::string_view::npos) out.push_back(s.substr(field_start));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      out.push_back(ASCIILowerChar(static_cast<char>(c0)));
      ++i;
      continue;
    }
    const size_t start = i;
    const UChar32 c = NextRune(s, &i);
    if (c < 0) {
      out.push_back(s[start]);
      continue;
    }
    // The mapping can change the length: the three-byte Kelvin sign U+212A becomes a one-byte "k".
    // Offsets into s therefore do not hold for the result.
    AppendUTF8(&out, static_cast<uint32_t>(u_tolower(c)));
  }
  return out;
}

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ASCIILowerChar(c);
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // Without the size test a longer suffix would make the subtraction wrap and substr throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below. Bytes outside A-Z must match exactly, so "É" and "é" differ.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ASCIILowerChar(a[i]) != ASCIILowerChar(b[i])) return false;
  }
  return true;
}

// N separators give N + 1 pieces, empty ones included: "a," yields "a" and "", and empty text
// yields one empty piece. After a final separator start equals the size, which substr accepts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::pair<uint32_t, size_t> FirstRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || s.size() < len) return {0xFFFD, 1};
  // The shift leaves the payload bits of the lead byte, 0x0F for length 3. E2 82 AC starts as 0x2,
  // becomes 0x82 and ends as 0x20AC.
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, len};
}

}  // namespace zc::util
