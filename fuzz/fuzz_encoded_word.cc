// Header values with RFC 2047 encoded words in any charset, and subjects
// as the thread key normalises them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/decode_header.h"
#include "mail/fields.h"
#include "mail/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)zc::mail::decodeHeader(value);
  (void)zc::mail::normalizeSubject(value);
  return 0;
}
