// Address lists as they appear in From, To and Cc.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/address.h"
#include "mail/fields.h"
#include "mail/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)zc::mail::parseAddressList(value);
  (void)zc::mail::parseAddrs(value);
  return 0;
}
