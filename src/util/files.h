#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

// Files and folders: an owned descriptor, whole-file reads, folder creation
// and the parts of a path.
namespace zc::util {

// An open file descriptor, closed when it goes away. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now; returns what closing it returns ("close: ...").
  ErrorOr<void> Close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading (close-on-exec). Errors: "open <path>: <cause>".
ErrorOr<Fd> OpenForReading(const std::string& path);

// What tells whether a file changed since it was last looked at: which
// file it is (device and inode), its size and its modification time.
struct FileStamp {
  int64_t Device = 0;
  int64_t Inode = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;  // nanoseconds since 1970

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (after symbolic links), or nothing when it cannot be
// looked up.
std::optional<FileStamp> StampOf(const std::string& path);

// The stamp of the open file `fd`, or nothing when it cannot be looked up.
std::optional<FileStamp> StampOfOpen(int fd);

// Reads up to `n` bytes into `buf`, again when a signal interrupts the
// read. Returns the count read, 0 at the end of the file. Errors:
// "read <path>: <cause>" (`path` names the file in the message only).
ErrorOr<size_t> ReadSome(const Fd& fd, char* buf, size_t n, const std::string& path);

// The whole content of a file. Errors: "open <path>: <cause>",
// "read <path>: <cause>".
ErrorOr<std::string> ReadFile(const std::string& path);

// Creates `dir` and its missing parent folders with `mode` (less the
// umask); a folder that is there already is fine. Errors: "mkdir <dir>:
// <cause>" (ENOTDIR when something else stands at that name).
ErrorOr<void> MakeDirs(const std::string& dir, mode_t mode = 0755);

// The last element of a path, as the user would name the file: trailing
// slashes are ignored, "/" stays "/" and the empty path is ".".
std::string BaseName(std::string_view path);

// The extension of a base name, from its last "." on, as written; empty
// when there is no ".".
std::string Extension(std::string_view base);

}  // namespace zc::util
