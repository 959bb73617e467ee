/*
 * Implements byte sources over a file and over memory behind one Read interface. File reads also
 * feed the process-wide input count; memory reads don't, so only bytes taken from files show up as
 * progress.
 */
#include "util/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "util/files.h"
#include "util/meter.h"

namespace zc::util {
namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    auto got = ReadSome(fd_, buf, n, path_);
    if (got) CountInputBytes(*got);
    return got;
  }

 private:
  Fd fd_;
  std::string path_;
};

}  // namespace

ErrorOr<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path, int64_t from) {
  auto fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  // A from of zero or less starts at the beginning. Seeking past the end is no error for lseek.
  if (from > 0 && ::lseek(fd->get(), static_cast<off_t>(from), SEEK_SET) < 0) {
    return Fail(ErrnoError("seek " + path, errno));
  }
#if defined(POSIX_FADV_SEQUENTIAL)
  // Drops are read front to back once; let the kernel read ahead.
  (void)::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return std::unique_ptr<ByteSource>(new FileSource(std::move(*fd), path));
}

ErrorOr<size_t> StringSource::Read(char* buf, size_t n) {
  const size_t k = std::min(n, s_.size());
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (k > 0) std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

}  // namespace zc::util
