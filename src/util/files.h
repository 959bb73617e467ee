#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

// Files and folders as every module sees them: an owned descriptor, what a
// name is (kind, size, which file), opening a regular file without blocking,
// read and write loops, folder creation and the parts of a path.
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

// What stands at a name.
enum class FileKind { Missing, Regular, Directory, Other };

// A file's kind, size and identity. `Missing` stands for any name whose
// information cannot be read (absent, a dangling link, no permission to
// look), with `Errno` saying why.
struct FileInfo {
  FileKind Kind = FileKind::Missing;
  int64_t Size = 0;
  int64_t Device = 0;
  int64_t Inode = 0;
  int Errno = 0;

  bool IsRegular() const { return Kind == FileKind::Regular; }
  bool IsDirectory() const { return Kind == FileKind::Directory; }
  bool Exists() const { return Kind != FileKind::Missing; }
  // The same file as `other` (both there, same device and inode).
  bool SameFile(const FileInfo& other) const {
    return Exists() && other.Exists() && Device == other.Device && Inode == other.Inode;
  }
};

// Whether a symbolic link at a name is followed to the file it points at.
enum class Links { Follow, NoFollow };

// What stands at `path`; a symbolic link is followed unless `links` is
// NoFollow, and then it is `Other`.
FileInfo InfoOf(const std::string& path, Links links = Links::Follow);
// The same for `name` relative to the open directory `at` (AT_FDCWD: the
// working directory).
FileInfo InfoAt(int at, const std::string& name, Links links = Links::Follow);
// The same for an open descriptor.
FileInfo InfoOfFd(int fd);

// Opens `name` (relative to the open directory `at`, or a path with
// AT_FDCWD) for reading, non-blocking so that a pipe or a device put at the
// name cannot hold the caller up, and keeps it only when it is a regular
// file. With Links::NoFollow a symbolic link at the name is refused too. The
// open file's information goes to `*info` when given. Errors: "open <name>:
// <cause>", EINVAL as the cause for what is no regular file.
ErrorOr<Fd> OpenRegularAt(int at, const std::string& name, Links links = Links::Follow,
                          FileInfo* info = nullptr);

// What tells whether a file changed since it was last looked at: which
// file it is (device and inode), its size, its modification time and its
// change time (which no one can set back: a copy that keeps the size and
// modification time of the file it replaces still moves it).
struct FileStamp {
  int64_t Device = 0;
  int64_t Inode = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;  // nanoseconds since 1970
  int64_t CtimeNs = 0;  // nanoseconds since 1970

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` (after symbolic links), or nothing when it cannot be
// looked up.
std::optional<FileStamp> StampOf(const std::string& path);

// The stamp of the open file `fd`, or nothing when it cannot be looked up.
std::optional<FileStamp> StampOfOpen(int fd);

// The stamp of `name` in the open directory `at` when it is a regular file
// (a symbolic link is not followed: it is none); nothing when it is
// anything else or cannot be looked up. One look-up, no path walked from
// the root: for the many files of one folder.
std::optional<FileStamp> RegularStampAt(int at, const std::string& name);

// Reads up to `n` bytes into `buf`, again when a signal interrupts the
// read. Returns the count read, 0 at the end of the file. Errors:
// "read <path>: <cause>" (`path` names the file in the message only).
ErrorOr<size_t> ReadSome(const Fd& fd, char* buf, size_t n, const std::string& path);

// Reads into `buf` until it holds `n` bytes or the file ends (again when a
// signal interrupts); returns the count read. Errors as ReadSome's.
ErrorOr<size_t> ReadFull(const Fd& fd, char* buf, size_t n, const std::string& path);

// ReadFull at byte `offset` of the file (pread: the descriptor's own
// position neither counts nor moves).
ErrorOr<size_t> ReadFullAt(int fd, char* buf, size_t n, int64_t offset, const std::string& path);

// Writes all of `data` to `fd`, again after a signal or a short write.
// Errors: "write <path>: <cause>" (`path` names the file in the message).
ErrorOr<void> WriteAll(int fd, std::string_view data, const std::string& path);

// Puts `data` at `path` whole or not at all: it is written to a new file
// beside it (made for the user alone, then given `mode`), then renamed over
// the name. A reader never sees half a file, and whatever stood at the name
// (a link planted there, a pipe, an older file) is replaced, never written
// through. Nothing is left beside it on failure. Errors name the step:
// "open <path>: <cause>", "write ...", "close ...", "rename ...".
ErrorOr<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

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

// The folder part of a path: "." when there is no slash, "/" for a name in
// the root.
std::string DirName(std::string_view path);

// The extension of a base name, from its last "." on, as written; empty
// when there is no ".".
std::string Extension(std::string_view base);

}  // namespace zc::util
