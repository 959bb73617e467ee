#pragma once

#include <string>
#include <string_view>

namespace zc::mail {

// Decodes RFC 2047 encoded words of one raw header value.
std::string decodeHeader(std::string_view value);

// Turns HTML into readable plain text: drops script/style/head blocks,
// turns line-break tags into line feeds, strips tags, decodes character
// references, folds blank runs and blank lines, trims.
std::string htmlToText(std::string_view html);

// Decodes HTML5 character references (named, decimal, hexadecimal) as a
// browser does in text content.
std::string decodeCharRefs(std::string_view s);

}  // namespace zc::mail
