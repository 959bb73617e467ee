#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

// Errors are values: no exception crosses a module's edge. Which return
// type a function has says what its caller must do with a failure:
//   ErrorOr<T>     the step can fail for a reason someone will read (a user,
//                  a run record, a test). The error names the step that
//                  failed and its cause ("open <path>: <cause>"); callers
//                  pass it up with Fail or add their own step with Wrap.
//   std::optional  the answer may be absent and absence has one meaning
//                  that needs no reason (no home folder, not a directory,
//                  no stamp): the caller takes another way, nobody is told.
//   bool + out     a producer called again and again that fills a buffer
//                  the caller owns and reuses (Scanner::Next, a date parser
//                  writing into a Time): false is "no more" or "not this",
//                  never a failure with a cause to show.
namespace zc {

// An error value: the message that %v prints and, when it wraps another
// error, that cause (kept for Is() and Cause()).
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  const std::string& Message() const { return message_; }
  // The wrapped error, or null at the root of the chain.
  const Error* Cause() const { return cause_.get(); }
  // The root's errno-style code, if any, copied up by Wrap.
  std::error_code Code() const { return code_; }

  // "step: cause" keeping the cause attached.
  static Error Wrap(std::string_view step, Error cause) {
    Error e(std::string(step) + ": " + cause.message_, cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// True when the error or any of its causes carries `code`.
inline bool Is(const Error& err, std::errc code) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code() == std::make_error_code(code)) return true;
  }
  return false;
}

template <class T>
class [[nodiscard]] ErrorOr : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  ErrorOr(tl::expected<T, Error> base) : tl::expected<T, Error>(std::move(base)) {}  // NOLINT
};

inline tl::unexpected<Error> Err(std::string message, std::error_code code = {}) {
  return tl::unexpected<Error>(Error(std::move(message), code));
}
inline tl::unexpected<Error> Wrap(std::string_view step, Error cause) {
  return tl::unexpected<Error>(Error::Wrap(step, std::move(cause)));
}
// Passes an error up unchanged.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

// An error from errno, with the OS's text for it: "<what>: <strerror>".
Error ErrnoError(std::string_view what, int errnum);

}  // namespace zc
