#include "util/meter.h"

#include <atomic>

namespace zc::util {

namespace {
std::atomic<uint64_t> input_bytes{0};
}  // namespace

void CountInputBytes(uint64_t n) { input_bytes.fetch_add(n, std::memory_order_relaxed); }

uint64_t InputBytesRead() { return input_bytes.load(std::memory_order_relaxed); }

}  // namespace zc::util
