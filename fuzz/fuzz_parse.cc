// The whole message parser: header, addresses, dates, encoded words, the
// multipart walk, transfer encodings, charsets and the HTML reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  (void)zc::mail::Parse(raw);
  (void)zc::mail::ParseHeaderBlock(raw);
  return 0;
}
