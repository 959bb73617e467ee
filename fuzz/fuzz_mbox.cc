// The mbox scanner over a stream that hands out its bytes in small,
// uneven reads, as a slow file or a zip entry would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "mbox/scanner.h"
#include "util/stream.h"

namespace {

class DripSource final : public zc::util::ByteSource {
 public:
  explicit DripSource(std::string_view s) : s_(s) {}
  zc::ErrorOr<size_t> Read(char* buf, size_t n) override {
    const size_t step = 1 + (calls_++ * 7919) % 4096;
    const size_t k = std::min({n, step, s_.size()});
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
  size_t calls_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  DripSource src(in);
  zc::mbox::Scanner sc = zc::mbox::NewScanner(src);
  // Kept across runs: the scanner reserves its largest buffer once.
  static zc::mbox::Scanned s;
  int64_t last = -1;
  while (sc.Next(&s)) {
    // Offsets grow and stay inside the input.
    if (s.Offset <= last || s.Offset > static_cast<int64_t>(size)) __builtin_trap();
    last = s.Offset;
  }
  return 0;
}
