#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zc::util {

// A pull stream of bytes: a file, one entry of an archive, memory, or a
// decoder over another stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`. Returns the count read, 0 at the end
  // of the stream, or an error (a damaged entry, an I/O failure). After an
  // error the stream is not read again.
  virtual ErrorOr<size_t> Read(char* buf, size_t n) = 0;
};

// Opens a file for sequential reading from byte `from` on. Errors: "open
// <path>: <cause>", "seek <path>: <cause>"; reads fail with "read <path>:
// <cause>".
ErrorOr<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path, int64_t from = 0);

// Reads a view over memory that the caller keeps alive.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view s) : s_(s) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

}  // namespace zc::util
