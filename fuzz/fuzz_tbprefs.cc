// Thunderbird's prefs.js and profiles.ini, as discovery reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tbdrop/profile_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zc::tbdrop::ParsePrefsAccounts(text);
  (void)zc::tbdrop::ParseProfilesIni(text, "/Users/ana/Library/Thunderbird");
  return 0;
}
