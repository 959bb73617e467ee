#pragma once

#include <utility>

namespace zc::util {

// Runs `fn` when the scope ends, on every way out (an early return, an
// error passed up): cleanup written once, beside what it undoes.
template <class Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

}  // namespace zc::util
