// HTML to readable plain text, and HTML5 character references.

#include "mail/html.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "mail/charset.h"
#include "mail/entities.h"
#include "util/regex.h"
#include "util/text.h"

namespace zc::mail {

namespace {

// The patterns are ASCII; in Latin-1 mode "." and "[^>]" match any byte,
// so stray non-UTF-8 bytes inside a tag or a style block are removed too.
const RE2& scriptBlock() {
  static const RE2 re(R"((?is)<(script|style|head)[^>]*>.*?</(?:script|style|head)\s*>)",
                      util::Latin1Options());
  return re;
}
// A comment, conditional comments of Outlook ("<!--[if mso]>...<![endif]-->")
// included, is removed whole: its text is no part of the message, and a
// ">" inside it would otherwise end a tag early.
const RE2& comment() {
  static const RE2 re(R"((?s)<!--.*?-->)", util::Latin1Options());
  return re;
}
const RE2& anyTag() {
  static const RE2 re(R"((?s)<[^>]*>)", util::Latin1Options());
  return re;
}
const RE2& blankLines() {
  static const RE2 re(R"(\n{3,})", util::Latin1Options());
  return re;
}
const RE2& blankRuns() {
  static const RE2 re(R"([ \t]{2,})", util::Latin1Options());
  return re;
}

// The code point a numeric reference stands for, as a browser reads it:
// NUL, surrogates and values past U+10FFFF become U+FFFD, and 0x80-0x9F
// are read as windows-1252 (the bytes such documents really meant).
uint32_t numericReference(uint32_t value, bool too_big) {
  if (too_big || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) {
    static const char16_t* const windows1252 = singleByteTable("windows-1252");
    if (windows1252 != nullptr && windows1252[value - 0x80] != 0) return windows1252[value - 0x80];
  }
  return value;
}

const entities::Entity* findEntity(std::string_view name) {
  const entities::Entity* begin = entities::kEntities;
  const entities::Entity* end = entities::kEntities + entities::kEntityCount;
  const entities::Entity* it = std::lower_bound(
      begin, end, name, [](const entities::Entity& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return nullptr;
  return it;
}

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int digitValue(char c, bool hex) {
  if (hex) return util::HexDigit(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

enum class TagBreak { kNone, kLine, kBlank, kBreakLine };

// What a tag named `name` (lower case, without "/") breaks: a line for
// block-level elements, opening or closing, a blank between table cells,
// one line per <br>.
TagBreak tagBreak(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {
      "address",  "article",    "aside",  "blockquote", "center", "dd",    "div", "dl", "dt",
      "fieldset", "figcaption", "figure", "footer",     "form",   "h1",    "h2",  "h3", "h4",
      "h5",       "h6",         "header", "hr",         "li",     "main",  "nav", "ol", "p",
      "pre",      "section",    "table",  "tbody",      "tfoot",  "thead", "tr",  "ul"};
  if (name == "br") return TagBreak::kBreakLine;
  if (name == "td" || name == "th") return TagBreak::kBlank;
  for (std::string_view b : kBlocks) {
    if (name == b) return TagBreak::kLine;
  }
  return TagBreak::kNone;
}

// Replaces the tags that end a line or a table cell: every <br> by a line
// feed, and each run of adjacent block-level and cell tags (with or
// without attributes; "</td></tr><tr><td>") by one line feed, or by one
// blank when the run holds only cell tags. Other tags stay for the
// any-tag step.
std::string breakTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  TagBreak run = TagBreak::kNone;  // the break that the current run makes
  // The next ">" at or after a position, found once: a text of many "<"
  // and no ">" must not be searched to its end from each of them.
  size_t gt_at = 0;
  bool gt_searched = false;
  auto nextGt = [&](size_t from) {
    if (!gt_searched || (gt_at != std::string_view::npos && gt_at < from)) {
      gt_at = s.find('>', from);
      gt_searched = true;
    }
    return gt_at;
  };
  auto endRun = [&]() {
    if (run == TagBreak::kLine) out.push_back('\n');
    if (run == TagBreak::kBlank) out.push_back(' ');
    run = TagBreak::kNone;
  };
  while (i < s.size()) {
    const size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    if (lt > i) {
      endRun();
      out.append(s.substr(i, lt - i));
    }
    size_t j = lt + 1;
    if (j < s.size() && s[j] == '/') ++j;
    const size_t name_begin = j;
    while (j < s.size() && isAlnum(s[j])) ++j;
    std::string name = util::ASCIILower(s.substr(name_begin, j - name_begin));
    const bool name_ends = j < s.size() && (s[j] == '>' || s[j] == '/' || util::IsASCIISpace(s[j]));
    const size_t gt = name_ends ? nextGt(j) : std::string_view::npos;
    const TagBreak kind = gt == std::string_view::npos ? TagBreak::kNone : tagBreak(name);
    if (kind == TagBreak::kNone) {
      endRun();
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    if (kind == TagBreak::kBreakLine) {
      endRun();
      out.push_back('\n');
    } else if (run != TagBreak::kLine) {
      run = kind;
    }
    i = gt + 1;
  }
  endRun();
  if (i < s.size()) out.append(s.substr(i));
  return out;
}

bool hasBlankRun(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if ((s[i] == ' ' || s[i] == '\t') && (s[i + 1] == ' ' || s[i + 1] == '\t')) return true;
  }
  return false;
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
      for (int d; j < n && (d = digitValue(s[j], hex)) >= 0; ++j) {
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
      util::AppendUTF8(&out, numericReference(value, too_big));
      i = j;
      continue;
    }
    // Named: the longest name of the table that the text starts with. Names
    // are letters and digits, with or without a final ";".
    size_t j = i;
    while (j < n && j - i < entities::kLongestName && isAlnum(s[j])) ++j;
    const entities::Entity* found = nullptr;
    size_t len = 0;
    if (j < n && s[j] == ';' && j > i) {
      found = findEntity(s.substr(i, j + 1 - i));
      len = j + 1 - i;
    }
    for (size_t k = j - i; found == nullptr && k >= 2; --k) {
      found = findEntity(s.substr(i, k));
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
  if (s.find("<!--") != std::string::npos) RE2::GlobalReplace(&s, comment(), "");
  if (s.find('<') != std::string::npos) {
    RE2::GlobalReplace(&s, scriptBlock(), "");
  }
  if (s.find('<') != std::string::npos) {
    s = breakTags(s);
    RE2::GlobalReplace(&s, anyTag(), "");
  }
  if (s.find('&') != std::string::npos) s = decodeCharRefs(s);
  if (hasBlankRun(s)) RE2::GlobalReplace(&s, blankRuns(), " ");
  if (s.find("\n\n\n") != std::string::npos) RE2::GlobalReplace(&s, blankLines(), "\n\n");
  return std::string(util::TrimSpace(s));
}

}  // namespace zc::mail
