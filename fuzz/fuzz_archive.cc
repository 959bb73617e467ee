// A dropped tar archive (gzipped or not) or an mbox compressed whole: the
// first byte picks the file's suffix, and so the reader; the rest is the
// file. Listed, then every stream read to the end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mbox/drop.h"
#include "mbox/scanner.h"

namespace {

// The suffixes, in the order of the selector byte (seeds.py keeps the same
// order).
constexpr const char* kSuffixes[] = {".tgz", ".tar", ".gz", ".bz2", ".xz", ".zst"};
constexpr size_t kSuffixCount = sizeof kSuffixes / sizeof kSuffixes[0];

std::string tempBase() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zc-fuzz-" + std::to_string(getpid()) +
         "-archive";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string base = tempBase();
  const std::string path = base + kSuffixes[data[0] % kSuffixCount];
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  // The streams open the file again as they are read.
  struct Remove {
    const std::string& path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{path};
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
