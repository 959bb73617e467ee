// Date header values and mbox envelope lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/date.h"
#include "mbox/scanner.h"

// Both parsers get the same bytes and their results are dropped, so a run only shows whether they
// survive them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  zc::util::Time t;
  (void)zc::mail::parseDate(value, &t);
  (void)zc::mbox::parseEnvelopeDate(value);
  return 0;
}
