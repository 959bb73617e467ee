#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace zc::util {

// %q: the text in double quotes, with \" \\ \a \b \f \n \r \t \v, \xNN for
// other controls, DEL and each byte that is not valid UTF-8, \uNNNN and
// \UNNNNNNNN for characters that are not printable.
std::string Quote(std::string_view s);

// Outside text (mail headers, file and folder names, entry names, command
// output) made safe for a terminal: C0 controls, DEL and C1 controls as
// \xNN (\u0080-\u009f for C1), each byte that is not valid UTF-8 as \xNN,
// the directional formatting characters (which reorder what follows them)
// as \uNNNN; everything else (tab included) is kept as it is.
std::string Shown(std::string_view s);

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);
// True when `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// At most `max` bytes of `s`, cut before the first character that would
// not fit whole (a byte that is not valid UTF-8 counts as a character of
// its own) and ended with "…" when something was cut.
std::string CutText(std::string_view s, size_t max);

// The first `n` characters of `s` (printf's %.Ns on UTF-8 text): a
// character is a lead byte and the continuation bytes after it; all of `s`
// when it has no more.
std::string_view FirstChars(std::string_view s, size_t n);

// %-Ns: `s` padded with spaces to at least `width` code points; never cut.
std::string PadRight(std::string_view s, size_t width);

// %.1f of bytes / 1,000,000.
std::string Megabytes(uint64_t bytes);

// A JSON string literal as the status report writes it: \" \\ \n \r \t \b \f,
// other controls as \u00NN, everything else as its own bytes.
std::string JSONString(std::string_view s);

// A compact JSON array of strings as the store keeps lists: also escapes
// < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029 and writes
// \ufffd for each byte that is not part of valid UTF-8.
std::string JSONStringList(const std::vector<std::string>& items);

// Decodes a JSON array of strings; JSON null decodes to an empty list.
// Errors: the decoder's message when `text` is not such an array.
ErrorOr<std::vector<std::string>> ParseJSONStringList(std::string_view text);

// Unicode White_Space trimming at both ends (invalid bytes are kept).
std::string_view TrimSpace(std::string_view s);
// ASCII white space comes in three sets, each used where its rules say so:
// - IsASCIISpace: C's isspace in the "C" locale (space, tab, CR, LF, FF,
//   VT), around MIME parameters, transfer-encoding names and in mbox lines;
// - IsHeaderSpace: space, tab, CR and LF, the folding white space and line
//   ends of a mail header (a VT or FF in a header line is text);
// - IsWHATWGSpace: the Encoding Standard's "ASCII whitespace" (space, tab,
//   LF, FF, CR; no VT), around charset labels.
inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
inline bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsWHATWGSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// `s` without the bytes at either end for which `is_space` holds.
inline std::string_view TrimBytes(std::string_view s, bool (*is_space)(char)) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
// Trims IsASCIISpace bytes at both ends.
inline std::string_view TrimASCIISpace(std::string_view s) { return TrimBytes(s, IsASCIISpace); }

// `c` in lower case when it is an ASCII capital letter, else `c`.
inline char ASCIILowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// 0-15 for a hexadecimal digit (either case), -1 for any other byte.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point at the start of `s` (not empty) and its length in bytes; a
// byte that does not begin a valid UTF-8 sequence is taken alone, as U+FFFD.
std::pair<uint32_t, size_t> FirstRune(std::string_view s);

// Writes the UTF-8 form of the code point `c` (at most 0x10FFFF, not a
// surrogate) at `out`, which has room for four bytes; returns its length.
inline size_t PutUTF8(char* out, uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | c >> 12);
    out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | c >> 18);
  out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
  out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}
// Appends the UTF-8 form of `c` (as PutUTF8 writes it).
inline void AppendUTF8(std::string* out, uint32_t c) {
  char buf[4];
  out->append(buf, PutUTF8(buf, c));
}
// Splits at runs of Unicode white space, dropping empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Simple (one-to-one) Unicode lower-case mapping of each character; bytes
// that are not valid UTF-8 pass through unchanged.
std::string ToLower(std::string_view s);
// ASCII-only lower-casing.
std::string ASCIILower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);

// Splits `s` at every `sep`.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace zc::util
