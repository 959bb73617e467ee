#pragma once

// Stopping a long collection on SIGINT, SIGTERM or SIGHUP without dying in
// the middle of a write: the handler only records the signal, and the
// collecting loop asks between messages whether to stop.
namespace zc::util {

// While it lives, SIGINT, SIGTERM and SIGHUP are caught (recorded, not
// acted on); the actions they had before come back when it goes away, so
// whatever runs after a collection can be stopped as usual.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// Ignores SIGPIPE (a closed standard error must not end a collection; the
// write just fails) and SIGXFSZ (a file-size limit makes the write fail
// with an error instead of killing the process).
void IgnoreWriteSignals();

// The number of the first caught signal, or 0 when none came.
int InterruptSignal();

// True once a caught signal asked the program to stop.
inline bool Interrupted() { return InterruptSignal() != 0; }

// Forgets a caught signal (for tests).
void ResetInterrupt();

}  // namespace zc::util
