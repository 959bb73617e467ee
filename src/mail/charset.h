#pragma once

// Lookups in the WHATWG encoding tables, for the decoders of this module.

#include <string_view>

#include "mail/charset_tables.h"

namespace zc::mail {

// The encoding that a label names (trimmed, ASCII case ignored), or null.
const charset::Encoding* LookupEncoding(std::string_view label);

// The 128 code points of bytes 0x80-0xFF of a single-byte encoding, by its
// name in the standard ("windows-1252"); null for other names.
const char16_t* SingleByteTable(std::string_view encoding_name);

}  // namespace zc::mail
