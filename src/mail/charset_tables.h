#pragma once

// Tables of the WHATWG Encoding Standard, generated into charset_tables.cc
// by tools/gen_charset_tables.py.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zc::mail::charset {

// One encoding of the standard. `single_byte` holds the code points of bytes
// 0x80-0xFF (0 = unmapped) for the legacy single-byte encodings, else null.
struct Encoding {
  std::string_view name;
  const char16_t* single_byte;
};

// One label (lower case, trimmed) and the index of its encoding in kEncodings.
struct Label {
  std::string_view label;
  uint8_t encoding;
};

extern const Encoding kEncodings[];
extern const size_t kEncodingCount;
// Sorted by label.
extern const Label kLabels[];
extern const size_t kLabelCount;

}  // namespace zc::mail::charset
