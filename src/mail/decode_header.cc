// RFC 2047 encoded words in header values.

#include <cstdint>
#include <optional>
#include <string>

#include "mail/charset.h"
#include "mail/stream.h"
#include "mail/text.h"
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

// Appends the decoded bytes of one word as text in its charset.
void appendText(std::string& out, std::string_view charset, const std::string& bytes) {
  // An RFC 2231 language suffix ("utf-8*en") does not change the charset.
  if (const size_t star = charset.find('*'); star != std::string_view::npos)
    charset = charset.substr(0, star);
  if (util::EqualFold(charset, "utf-8")) {
    out += bytes;
  } else if (util::EqualFold(charset, "iso-8859-1")) {
    for (const char b : bytes) util::AppendUTF8(&out, static_cast<unsigned char>(b));
  } else if (util::EqualFold(charset, "us-ascii")) {
    for (const char b : bytes)
      util::AppendUTF8(&out, static_cast<unsigned char>(b) < 0x80 ? static_cast<unsigned char>(b) : 0xFFFD);
  } else {
    auto r = charsetReader(charset, std::make_unique<util::StringSource>(bytes));
    out += readAtMost(*r, SIZE_MAX);
  }
}

bool onlyWhitespace(std::string_view s) { return util::TrimBytes(s, util::IsHeaderSpace).empty(); }

// Appends header text that names no charset: as it is when the whole value
// is UTF-8, else read as windows-1252, as mail programs read 8-bit headers.
void appendRaw(std::string& out, std::string_view text, bool windows1252) {
  if (!windows1252) {
    out.append(text);
    return;
  }
  static const char16_t* const table = singleByteTable("windows-1252");
  for (const char b : text) {
    const auto c = static_cast<unsigned char>(b);
    util::AppendUTF8(&out, c < 0x80 || table == nullptr ? c : table[c - 0x80]);
  }
}

}  // namespace

std::string headerText(std::string_view value) {
  std::string out;
  appendRaw(out, value, !util::IsValidUTF8(value));
  return out;
}

std::string decodeHeader(std::string_view value) {
  // Raw 8-bit bytes outside encoded words are judged once for the value.
  const bool windows1252 = !util::IsValidUTF8(value);
  size_t pos = value.find("=?");
  if (pos == std::string_view::npos) return headerText(value);
  std::string out;
  appendRaw(out, value.substr(0, pos), windows1252);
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
      appendRaw(out, value.substr(pos, start + 2 - pos), windows1252);
      pos = start + 2;
      after_word = false;
      continue;
    }
    // White space between two encoded words is dropped; other text stays.
    const std::string_view before = value.substr(pos, start - pos);
    if (!after_word || !onlyWhitespace(before)) appendRaw(out, before, windows1252);
    appendText(out, charset, *bytes);
    pos = close + 2;
    after_word = true;
  }
  appendRaw(out, value.substr(pos), windows1252);
  return out;
}

}  // namespace zc::mail
