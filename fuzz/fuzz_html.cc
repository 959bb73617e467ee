// The HTML-to-text reader and character references.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both functions get the whole raw input, so character references are also decoded without the
  // HTML reader before them.
  std::string_view html(reinterpret_cast<const char*>(data), size);
  (void)zc::mail::htmlToText(html);
  (void)zc::mail::decodeCharRefs(html);
  return 0;
}
