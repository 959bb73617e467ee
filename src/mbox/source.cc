/*
 * Byte sources over an open file and over text in memory, both consumed front to back; a return of
 * 0 for a non-empty buffer marks the end.
 */
#include "mbox/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zc::mbox {
namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // May return fewer than `n` bytes before the end; a read interrupted by a signal is retried, not
  // reported.
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

ErrorOr<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
#if defined(POSIX_FADV_SEQUENTIAL)
  // Drops are read front to back once; let the kernel read ahead.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return std::unique_ptr<ByteSource>(new FileSource(fd, path));
}

// With 5 bytes left and `n` = 3, successive calls return 3, 2, then 0.
ErrorOr<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (k > 0) std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

}  // namespace zc::mbox
