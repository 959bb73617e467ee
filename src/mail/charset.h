#pragma once

// Charset decoding by the WHATWG encoding tables.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/charset_tables.h"
#include "util/stream.h"

namespace zc::mail {

// The encoding that a label names (trimmed, ASCII case ignored), or null.
const charset::Encoding* lookupEncoding(std::string_view label);

// The 128 code points of bytes 0x80-0xFF of a single-byte encoding, by its
// name in the standard ("windows-1252"); null for other names.
const char16_t* singleByteTable(std::string_view encoding_name);

// `bytes` in the charset `label` as UTF-8, as charsetReader reads them;
// nothing when the label is neither one charsetReader passes through nor one
// the standard lists.
std::optional<std::string> decodeCharset(std::string_view label, std::string_view bytes);

// True when text in the charset `label` is read as UTF-8 or passed through
// as it is (empty, the UTF-8 and ASCII labels, and unknown labels).
bool readsAsUTF8(std::string_view label);

// Decodes text in the charset `label` to UTF-8 by the WHATWG Encoding
// Standard's labels and decoders (so iso-8859-1 reads as windows-1252, and
// the replacement labels give one U+FFFD for any input). Empty, utf-8,
// utf8 and the ASCII labels, and labels the standard does not list, return
// `in` itself: bytes pass unchanged. Never fails: undecodable input becomes
// U+FFFD, and an error of `in` ends the text. Streams in chunks; a sequence
// may be split across reads.
std::unique_ptr<util::ByteSource> charsetReader(std::string_view label, std::unique_ptr<util::ByteSource> in);

}  // namespace zc::mail
