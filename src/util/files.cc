/*
 * Wraps POSIX file calls so that failures come back as values naming the step and the path. Fd
 * owns a descriptor; the open functions hand one out, and the read loops borrow it. Two look-up
 * families rest on stat: infoFrom tells what stands at a name, stampOf gives the values compared
 * to notice a change. ReplaceFile combines the pieces: exclusive creation, WriteAll, Close, then
 * rename, in that order. The path helpers at the end work on text alone and never touch the disk.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace zc::util {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty. An error
  // from closing the old descriptor is dropped here; call Close first where it matters.
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { (void)Close(); }

ErrorOr<void> Fd::Close() {
  // An empty or moved-from Fd closes with success, so the destructor may run after an explicit
  // Close.
  if (fd_ < 0) return {};
  // The descriptor is gone after close() whatever it returns, EINTR too:
  // closing it again could close one that another thread just opened.
  const int rc = ::close(std::exchange(fd_, -1));
  // EINTR counts as closed, since the descriptor has already been given up.
  if (rc != 0 && errno != EINTR) return Fail(ErrnoError("close", errno));
  return {};
}

ErrorOr<Fd> OpenForReading(const std::string& path) {
  int fd;
  do {
    // Any kind of file is accepted and the open may block, for instance on a pipe with no writer;
    // OpenRegularAt is the one that refuses those.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return Fd(fd);
}

namespace {

// Reads errno when `rc` is nonzero, so it must directly follow the stat call, with nothing between
// that could change errno.
FileInfo infoFrom(int rc, const struct stat& st) {
  FileInfo info;
  if (rc != 0) {
    info.Errno = errno;
    return info;
  }
  info.Kind = S_ISREG(st.st_mode)   ? FileKind::Regular
              : S_ISDIR(st.st_mode) ? FileKind::Directory
                                    : FileKind::Other;
  info.Size = static_cast<int64_t>(st.st_size);
  info.Device = static_cast<int64_t>(st.st_dev);
  info.Inode = static_cast<int64_t>(st.st_ino);
  return info;
}

FileStamp stampOf(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& mtime = st.st_mtimespec;
  const struct timespec& ctime = st.st_ctimespec;
#else
  const struct timespec& mtime = st.st_mtim;
  const struct timespec& ctime = st.st_ctim;
#endif
  auto ns = [](const struct timespec& t) {
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
  };
  return FileStamp{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino),
                   static_cast<int64_t>(st.st_size), ns(mtime), ns(ctime)};
}

}  // namespace

FileInfo InfoOf(const std::string& path, Links links) { return InfoAt(AT_FDCWD, path, links); }

FileInfo InfoAt(int at, const std::string& name, Links links) {
  struct stat st {};
  const int rc = ::fstatat(at, name.c_str(), &st, links == Links::Follow ? 0 : AT_SYMLINK_NOFOLLOW);
  return infoFrom(rc, st);
}

FileInfo InfoOfFd(int fd) {
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  return infoFrom(rc, st);
}

// The kind is checked on the open descriptor rather than on the name, so the file examined is the
// file returned even if the name is replaced meanwhile. O_NONBLOCK lets a pipe's open return at
// once, to be refused by that check.
ErrorOr<Fd> OpenRegularAt(int at, const std::string& name, Links links, FileInfo* info) {
  int fd;
  do {
    fd = ::openat(at, name.c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::NoFollow ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError("open " + name, errno));
  // Owned before the check, so a refused file is closed on return.
  Fd owned(fd);
  const FileInfo got = InfoOfFd(owned.get());
  if (!got.IsRegular()) return Fail(ErrnoError("open " + name, got.Exists() ? EINVAL : got.Errno));
  // Written on success only; after an error the caller's `*info` is unchanged.
  if (info != nullptr) *info = got;
  return owned;
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<FileStamp> StampOfOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stampOf(st);
}

std::optional<FileStamp> RegularStampAt(int at, const std::string& name) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stampOf(st);
}

ErrorOr<size_t> ReadSome(const Fd& fd, char* buf, size_t n, const std::string& path) {
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
  }
}

// Reaching the end early is no error: asking for 10 bytes of a 6-byte file reads 6, then 0, and
// returns 6. Callers needing exactly `n` must compare the count.
ErrorOr<size_t> ReadFull(const Fd& fd, char* buf, size_t n, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    auto got = ReadSome(fd, buf + done, n - done, path);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    done += *got;
  }
  return done;
}

ErrorOr<size_t> ReadFullAt(int fd, char* buf, size_t n, int64_t offset, const std::string& path) {
  size_t done = 0;
  while (done < n) {
    // The offset advances with `done`, so a short read resumes where it stopped: offset 100 with
    // 30 bytes done reads next at 130.
    const ssize_t got =
        ::pread(fd, buf + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(ErrnoError("read " + path, errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

ErrorOr<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    // A short write drops only the bytes taken, and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// `done` carries the first failure through the steps; each later step runs only while it still
// holds success, and the clean-up at the end looks at it once.
ErrorOr<void> ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp;
  int raw = -1;
  // A leftover file of the same name gives EEXIST and moves on to the next number; another error
  // ends the search at once. Being in the target's folder keeps the later rename within one file
  // system.
  for (int i = 0; raw < 0 && i < 100; ++i) {
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(i);
    // O_EXCL makes sure the file is new, so nothing already at the temporary name is written
    // through.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return Fail(ErrnoError("open " + path, errno));
  Fd fd(raw);
  auto done = WriteAll(fd.get(), data, path);
  if (done) (void)::fchmod(fd.get(), mode);  // the umask had its say at creation
  // A file that did not reach the disk whole is not put at the name.
  if (auto closed = fd.Close(); !closed && done) {
    // Close knows no path, so its error is rebuilt from the code to name the file. A write error
    // that came earlier is kept instead.
    done = Fail(ErrnoError("close " + path, closed.error().Code().value()));
  }
  if (done && ::rename(tmp.c_str(), path.c_str()) != 0) done = Fail(ErrnoError("rename " + path, errno));
  if (!done) ::unlink(tmp.c_str());
  return done;
}

ErrorOr<std::string> ReadFile(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = ReadSome(*fd, buf, sizeof buf, path);
    if (!got) return Fail(got.error());
    // An empty file gives an empty string, not an error.
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

ErrorOr<void> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  if (const FileInfo info = InfoOf(dir); info.Exists()) {
    if (info.IsDirectory()) return {};
    return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  // For "a/b/" the parent is "a/b", so the recursion creates the folder itself and the mkdir below
  // then meets EEXIST, which is accepted. The comparison with `dir` stops the recursion at the
  // root, whose parent is itself.
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  return {};
}

// Keeping at least one character leaves "//" as "/", while "a/b//" becomes "a/b" and yields "b".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return std::string(path);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Trailing slashes are not stripped, unlike in BaseName: "a/b/" gives "a/b", and "/a" gives "/".
std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// Expects a base name: a dot in a folder part would count too. "a.tar.gz" gives ".gz", and
// ".profile" is returned whole.
std::string Extension(std::string_view base) {
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(base.substr(dot));
}

}  // namespace zc::util
