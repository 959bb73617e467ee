// Content-Type and Content-Disposition values with RFC 2231 parameters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  zc::mail::MediaType mt;
  (void)zc::mail::parseMediaType(value, &mt);
  return 0;
}
