// A dropped takeout archive: the container, its entry names and the
// decompressed streams, read to the end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mbox/drop.h"
#include "mbox/scanner.h"

namespace {

std::string tempZip() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zc-fuzz-" + std::to_string(getpid()) +
         ".zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tempZip();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  auto drop = zc::mbox::OpenDrop(path);
  if (!drop) return 0;
  for (const zc::mbox::Stream& s : drop->Streams) {
    auto opened = s.Open();
    if (!opened) continue;
    zc::mbox::Scanner sc = zc::mbox::NewScanner(**opened);
    static zc::mbox::Scanned m;  // the scanner reserves its largest buffer once
    while (sc.Next(&m)) {
      (void)drop->RawRef(s.Name, m.Offset);
    }
  }
  return 0;
}
