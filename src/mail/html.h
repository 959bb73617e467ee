#pragma once

#include <string>
#include <string_view>

namespace zc::mail {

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
