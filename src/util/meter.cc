/*
 * Keeps process-wide progress state: a lock-free byte count and a mutex-guarded name, each
 * independent of the other.
 */
#include "util/meter.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace zc::util {

namespace {
std::atomic<uint64_t> input_bytes{0};
std::mutex name_mu;
std::string input_name;  // guarded by name_mu
}  // namespace

// Relaxed order is enough, as the count publishes no other data.
void CountInputBytes(uint64_t n) { input_bytes.fetch_add(n, std::memory_order_relaxed); }

uint64_t InputBytesRead() { return input_bytes.load(std::memory_order_relaxed); }

void SetInputName(std::string name) {
  std::lock_guard<std::mutex> lock(name_mu);
  input_name = std::move(name);
}

std::string InputName() {
  std::lock_guard<std::mutex> lock(name_mu);
  return input_name;
}

}  // namespace zc::util
