#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/stream.h"

namespace zc::mail {

// Reads at most `limit` bytes of `r` (all of it when it is shorter); a read
// error ends the text like the end of the stream.
std::string readAtMost(util::ByteSource& r, size_t limit);

// Decodes a Content-Transfer-Encoding: "base64" and "quoted-printable"
// (compared trimmed and case-blind); anything else returns `body` itself.
// Base64 skips line ends (and blanks just before them) and ends at the
// first other byte outside its alphabet or after a padded group; a group
// left incomplete yields nothing. Quoted-printable decodes "=XX" in either
// case, drops soft line breaks and blanks at line ends, keeps line ends as
// they are and keeps an "=" that starts no escape. Streams in 64 KiB chunks.
// The decoders never fail: an error of `body` ends their output.
std::unique_ptr<util::ByteSource> decodeCTE(std::unique_ptr<util::ByteSource> body, std::string_view cte);

}  // namespace zc::mail
