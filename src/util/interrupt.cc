/*
 * Records the first stop signal in one process-wide atomic, which ordinary code polls through
 * InterruptSignal. InterruptScope installs the handler and puts the earlier actions back, but
 * leaves the recorded signal until ResetInterrupt clears it.
 */
#include "util/interrupt.h"

#include <atomic>
#include <csignal>
#include <iterator>

namespace zc::util {
namespace {

// Written by the handler, read by the collecting loop; lock-free so the
// handler stays async-signal-safe.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int sig) {
  int none = 0;
  // Stores only over 0: SIGINT followed by SIGTERM still reads as SIGINT.
  caught.compare_exchange_strong(none, sig);
}

}  // namespace

constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};

// Slot i holds the earlier action of kCaught[i]; both loops rely on that order.
struct InterruptScope::Saved {
  struct sigaction before[std::size(kCaught)];
};

InterruptScope::InterruptScope() : saved_(new Saved) {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // Lets restartable system calls resume after the handler instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &sa, &saved_->before[i]);
}

InterruptScope::~InterruptScope() {
  for (size_t i = 0; i < std::size(kCaught); ++i) sigaction(kCaught[i], &saved_->before[i], nullptr);
  delete saved_;
}

// Process-wide and not undone by InterruptScope, which handles other signals.
void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(SIGXFSZ)
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

int InterruptSignal() { return caught.load(std::memory_order_relaxed); }

void ResetInterrupt() { caught.store(0); }

}  // namespace zc::util
