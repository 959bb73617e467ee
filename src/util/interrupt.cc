#include "util/interrupt.h"

#include <atomic>
#include <csignal>

namespace zc::util {
namespace {

// Written by the handler, read by the collecting loop; lock-free so the
// handler stays async-signal-safe.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int sig) {
  int none = 0;
  caught.compare_exchange_strong(none, sig);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(SIGXFSZ)
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

int InterruptSignal() { return caught.load(std::memory_order_relaxed); }

void ResetInterrupt() { caught.store(0); }

}  // namespace zc::util
