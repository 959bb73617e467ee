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

}  // namespace zc::mail
