// One Apple Mail message file: the byte count on its first line, the
// message slice, the property list after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "applemail/emlx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view file(reinterpret_cast<const char*>(data), size);
  auto frame = zc::applemail::ParseEmlx(file);
  // The slice the caller takes must lie inside the file.
  if (frame && (frame->Offset > file.size() || frame->Length > file.size() - frame->Offset)) __builtin_trap();
  return 0;
}
