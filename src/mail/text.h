#pragma once

#include <string>
#include <string_view>

namespace zc::mail {

// Decodes RFC 2047 encoded words (B or Q, either case) of one raw header
// value. White space between two adjacent words is dropped, other text is
// kept, and a word that does not decode stays as it is. utf-8 bytes are
// kept (a character split between adjacent words is joined), iso-8859-1 is
// read as Latin-1, us-ascii bytes from 0x80 become U+FFFD, other charsets
// go through charsetReader. An RFC 2231 language ("utf-8*en") is ignored.
// Raw 8-bit bytes inside a Q word are text in its charset. The text outside
// the words is read as headerText reads it; in utf-8 words a stray byte is
// windows-1252 and a character cut short U+FFFD. The result is valid UTF-8.
std::string decodeHeader(std::string_view value);

// Header text that names no charset, as valid UTF-8. Valid UTF-8 is kept.
// Text with UTF-8 characters in it is taken for UTF-8 with stray bytes: a
// byte that is no part of it is read as windows-1252 and a character cut
// short is U+FFFD. Text with none is windows-1252 throughout (as mail
// programs read raw 8-bit header bytes).
std::string headerText(std::string_view value);

// Turns HTML into readable plain text: drops script/style/head blocks,
// turns line-break tags into line feeds, strips tags, decodes character
// references, folds blank runs and blank lines, trims Unicode white space.
// Bytes that are not UTF-8 are kept, and matched like any other character.
std::string htmlToText(std::string_view html);

// Decodes HTML5 character references (named, decimal, hexadecimal) as a
// browser does in text content: the longest name wins, legacy names need
// no ";", NUL, surrogates and values past U+10FFFF become U+FFFD, and
// 0x80-0x9F are read as windows-1252.
std::string decodeCharRefs(std::string_view s);

}  // namespace zc::mail
