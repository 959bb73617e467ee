// RFC 2047 encoded words in header values.

#include "mail/decode_header.h"

#include <cstdint>
#include <optional>
#include <string>

#include "mail/charset.h"
#include "mail/transfer_encoding.h"
#include "util/text.h"

namespace zc::mail {

namespace {

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The B encoding: base64, padded or not; line ends are ignored. Anything
// else outside the alphabet, or a lone trailing character, is an error.
std::optional<std::string> decodeB(std::string_view text) {
  // No reservation up front: a broken word may run to the far end of a
  // long value, and most of those fail after a few bytes.
  std::string out;
  uint32_t acc = 0;
  int n = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    const int v = b64Value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Padding: only "=" signs (and line ends) may follow, as many as the
  // group lacks.
  size_t pads = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '=') {
      ++pads;
    } else if (text[i] != '\r' && text[i] != '\n') {
      return std::nullopt;
    }
  }
  if (n == 1) return std::nullopt;
  if (pads > 0 && (n == 0 || static_cast<size_t>(n) + pads != 4)) return std::nullopt;
  if (n == 2) out.push_back(static_cast<char>(acc >> 4));
  if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

// The Q encoding: "_" is a blank, "=XX" a byte, printable ASCII as is.
std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = util::HexDigit(text[i + 1]);
      const int lo = util::HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\t' || c == '\r' || c == '\n' || c >= 0x80) {
      // Raw 8-bit bytes are not allowed here but are seen: they are text in
      // the word's own charset.
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The length of the UTF-8 sequence at s[i] (a byte from 0x80 up): 2 to 4
// when it is complete and valid, else 0, with `*cut` set to the
// continuation bytes that follow its lead byte validly before the sequence
// breaks off (a character cut short).
size_t sequenceAt(std::string_view s, size_t i, size_t* cut) {
  *cut = 0;
  const auto c = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lower = 0xA0;
    if (c == 0xED) upper = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lower = 0x90;
    if (c == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  size_t k = 0;
  while (k < need && i + 1 + k < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + 1 + k]);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
    ++k;
  }
  if (k == need) return need + 1;
  *cut = k;
  return 0;
}

// True when `s` holds at least one valid UTF-8 character beyond ASCII:
// header bytes that name no charset are then taken for UTF-8 with stray
// bytes, and otherwise for windows-1252 throughout.
bool hasWideUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) continue;
    size_t cut = 0;
    if (sequenceAt(s, i, &cut) > 0) return true;
  }
  return false;
}

// Appends `bytes` as valid UTF-8. UTF-8 in them is kept; a byte that is no
// part of it is read as windows-1252 (a Latin-1 "\xE9" in an otherwise UTF-8
// subject), as mail programs read 8-bit header bytes. When the bytes are
// meant as UTF-8 (`utf8`: a utf-8 word, or text with UTF-8 elsewhere in
// it), a character cut short (a name cut at a byte count) is one U+FFFD: a
// lead byte with the continuation bytes it has, or a lone lead byte right
// after a character of more than one byte ("Карт" and half an "о").
void appendMixed(std::string& out, std::string_view bytes, bool utf8) {
  if (util::IsValidUTF8(bytes)) {
    out.append(bytes);
    return;
  }
  static const char16_t* const table = singleByteTable("windows-1252");
  bool after_wide = false;  // the last character read was UTF-8 beyond ASCII
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      after_wide = false;
      ++i;
      continue;
    }
    size_t cut = 0;
    if (const size_t len = sequenceAt(bytes, i, &cut); len > 0) {
      out.append(bytes.substr(i, len));
      after_wide = true;
      i += len;
      continue;
    }
    const bool lead = c >= 0xC2 && c <= 0xF4;
    if (utf8 && (cut > 0 || (lead && after_wide))) {
      util::AppendUTF8(&out, 0xFFFD);
      i += 1 + cut;
      continue;
    }
    const uint32_t cp = table == nullptr || table[c - 0x80] == 0 ? 0xFFFD : table[c - 0x80];
    util::AppendUTF8(&out, cp);
    after_wide = false;
    ++i;
  }
}

// Appends the decoded bytes of one word as text in its charset. The bytes of
// a utf-8 word go to `pending`, where the words that follow it may complete
// a character it splits; the caller reads them once the run of words ends.
void appendText(std::string& out, std::string& pending, std::string_view charset, const std::string& bytes) {
  // An RFC 2231 language suffix ("utf-8*en") does not change the charset.
  if (const size_t star = charset.find('*'); star != std::string_view::npos)
    charset = charset.substr(0, star);
  if (util::EqualFold(charset, "utf-8")) {
    pending += bytes;
    return;
  }
  appendMixed(out, pending, /*utf8=*/true);
  pending.clear();
  if (util::EqualFold(charset, "iso-8859-1")) {
    for (const char b : bytes) util::AppendUTF8(&out, static_cast<unsigned char>(b));
  } else if (util::EqualFold(charset, "us-ascii")) {
    for (const char b : bytes)
      util::AppendUTF8(&out, static_cast<unsigned char>(b) < 0x80 ? static_cast<unsigned char>(b) : 0xFFFD);
  } else {
    // A label nobody knows passes its bytes as they are: read them as
    // header bytes that name no charset.
    auto r = charsetReader(charset, std::make_unique<util::StringSource>(bytes));
    const std::string text = readAtMost(*r, SIZE_MAX);
    appendMixed(out, text, hasWideUTF8(text));
  }
}

bool onlyWhitespace(std::string_view s) { return util::TrimBytes(s, util::IsHeaderSpace).empty(); }

}  // namespace

std::string headerText(std::string_view value) {
  std::string out;
  appendMixed(out, value, hasWideUTF8(value));
  return out;
}

std::string decodeHeader(std::string_view value) {
  size_t pos = value.find("=?");
  if (pos == std::string_view::npos) return headerText(value);
  // Raw 8-bit text outside the words is judged once for the whole value:
  // UTF-8 with stray bytes, or windows-1252. The bytes of adjacent utf-8
  // words are gathered and read together, so that a character split between
  // two of them is whole again.
  const bool raw_utf8 = hasWideUTF8(value);
  std::string out;
  std::string pending;
  auto raw = [&](std::string_view text) {
    appendMixed(out, pending, /*utf8=*/true);
    pending.clear();
    appendMixed(out, text, raw_utf8);
  };
  raw(value.substr(0, pos));
  bool after_word = false;
  // The last "?=" found and where that search began: a failed word makes
  // the scan go on inside it, and searching again for the same distant
  // "?=" from each later "=?" would take quadratic time.
  size_t close_from = std::string_view::npos;
  size_t close_at = std::string_view::npos;
  while (true) {
    const size_t start = value.find("=?", pos);
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    const size_t q1 = value.find('?', cur);
    if (q1 == std::string_view::npos) break;
    const std::string_view charset = value.substr(cur, q1 - cur);
    cur = q1 + 1;
    if (value.size() < cur + 4) break;  // room for "Q??="
    const char enc = value[cur];
    if (value[cur + 1] != '?') break;
    cur += 2;
    if (close_from == std::string_view::npos || cur < close_from || cur > close_at) {
      close_from = cur;
      close_at = value.find("?=", cur);
    }
    const size_t close = close_at;
    if (close == std::string_view::npos) break;
    const std::string_view text = value.substr(cur, close - cur);

    std::optional<std::string> bytes;
    if (enc == 'B' || enc == 'b') {
      bytes = decodeB(text);
    } else if (enc == 'Q' || enc == 'q') {
      bytes = decodeQ(text);
    }
    if (!bytes) {
      // Not a word after all: keep "=?" and look further on.
      raw(value.substr(pos, start + 2 - pos));
      pos = start + 2;
      after_word = false;
      continue;
    }
    // White space between two encoded words is dropped; other text stays.
    const std::string_view before = value.substr(pos, start - pos);
    if (!after_word || !onlyWhitespace(before)) raw(before);
    appendText(out, pending, charset, *bytes);
    pos = close + 2;
    after_word = true;
  }
  raw(value.substr(pos));
  return out;
}

}  // namespace zc::mail
