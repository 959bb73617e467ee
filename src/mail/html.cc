// HTML to readable plain text, and HTML5 character references.

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "mail/charset.h"
#include "mail/entities.h"
#include "mail/text.h"

namespace zc::mail {

namespace {

// The patterns are ASCII; Latin-1 mode lets "." and "[^>]" match any byte,
// so stray non-UTF-8 bytes inside a tag or a style block are removed too.
RE2::Options Latin1() {
  RE2::Options opt(RE2::Latin1);
  opt.set_log_errors(false);
  return opt;
}

const RE2& ScriptBlock() {
  static const RE2 re(R"((?is)<(script|style|head)[^>]*>.*?</(?:script|style|head)\s*>)", Latin1());
  return re;
}
const RE2& LineBreakTag() {
  static const RE2 re(R"((?i)<(?:br\s*/?|/p|/div|/tr|/li|/h[1-6])\s*>)", Latin1());
  return re;
}
const RE2& AnyTag() {
  static const RE2 re(R"((?s)<[^>]*>)", Latin1());
  return re;
}
const RE2& BlankLines() {
  static const RE2 re(R"(\n{3,})", Latin1());
  return re;
}
const RE2& BlankRuns() {
  static const RE2 re(R"([ \t]{2,})", Latin1());
  return re;
}

void AppendUtf8(std::string& out, uint32_t c) {
  char buf[4];
  size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | c >> 6);
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | c >> 12);
    buf[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | c >> 18);
    buf[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// The code point a numeric reference stands for, as a browser reads it:
// NUL, surrogates and values past U+10FFFF become U+FFFD, and 0x80-0x9F
// are read as windows-1252 (the bytes such documents really meant).
uint32_t NumericReference(uint32_t value, bool too_big) {
  if (too_big || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) {
    static const char16_t* const windows1252 = SingleByteTable("windows-1252");
    if (windows1252 != nullptr && windows1252[value - 0x80] != 0) return windows1252[value - 0x80];
  }
  return value;
}

const entities::Entity* FindEntity(std::string_view name) {
  const entities::Entity* begin = entities::kEntities;
  const entities::Entity* end = entities::kEntities + entities::kEntityCount;
  const entities::Entity* it = std::lower_bound(
      begin, end, name, [](const entities::Entity& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HasBlankRun(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if ((s[i] == ' ' || s[i] == '\t') && (s[i + 1] == ' ' || s[i + 1] == '\t')) return true;
  }
  return false;
}

// Removes Unicode white space at both ends; an invalid byte stops the trim.
std::string TrimUnicodeSpace(const std::string& s) {
  // ICU's macros take 32-bit offsets: they look at a window of at most four
  // bytes (one character), so any length of text is fine.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end) {
    const int32_t window = static_cast<int32_t>(std::min<size_t>(end - begin, 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(p + begin, i, window, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin += static_cast<size_t>(i);
  }
  while (end > begin) {
    const size_t base = end - std::min<size_t>(end - begin, 4);
    int32_t i = static_cast<int32_t>(end - base);
    UChar32 c;
    U8_PREV(p + base, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = base + static_cast<size_t>(i);
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string decodeCharRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    if (i < n && s[i] == '#') {
      size_t j = i + 1;
      const bool hex = j < n && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      const size_t digits = j;
      uint32_t value = 0;
      bool too_big = false;
      for (int d; j < n && (d = DigitValue(s[j], hex)) >= 0; ++j) {
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (value > 0x10FFFF) {
          too_big = true;
          value = 0x110000;
        }
      }
      if (j == digits) {  // no digits: the text stays as it is
        out.push_back('&');
        continue;
      }
      if (j < n && s[j] == ';') ++j;
      AppendUtf8(out, NumericReference(value, too_big));
      i = j;
      continue;
    }
    // Named: the longest name of the table that the text starts with. Names
    // are letters and digits, with or without a final ";".
    size_t j = i;
    while (j < n && j - i < entities::kLongestName && IsAlnum(s[j])) ++j;
    const entities::Entity* found = nullptr;
    size_t len = 0;
    if (j < n && s[j] == ';' && j > i) {
      found = FindEntity(s.substr(i, j + 1 - i));
      len = j + 1 - i;
    }
    for (size_t k = j - i; found == nullptr && k >= 2; --k) {
      found = FindEntity(s.substr(i, k));
      len = k;
    }
    if (found == nullptr) {
      out.push_back('&');
      continue;
    }
    out.append(found->text);
    i += len;
  }
  return out;
}

std::string htmlToText(std::string_view html) {
  std::string s(html);
  if (s.find('<') != std::string::npos) {
    RE2::GlobalReplace(&s, ScriptBlock(), "");
  }
  if (s.find('<') != std::string::npos) {
    RE2::GlobalReplace(&s, LineBreakTag(), "\n");
    RE2::GlobalReplace(&s, AnyTag(), "");
  }
  if (s.find('&') != std::string::npos) s = decodeCharRefs(s);
  if (HasBlankRun(s)) RE2::GlobalReplace(&s, BlankRuns(), " ");
  if (s.find("\n\n\n") != std::string::npos) RE2::GlobalReplace(&s, BlankLines(), "\n\n");
  return TrimUnicodeSpace(s);
}

}  // namespace zc::mail
