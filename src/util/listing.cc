/*
 * Lists directories through POSIX handles and returns their entries in a fixed order. ReadEntries
 * does the shared work on an open DIR. ListDir opens by path and hands its stream there, while
 * OpenDirAt gives callers a handle relative to another directory.
 */
#include "util/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/files.h"

namespace zc::util {

DirHandle OpenDirAt(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // On success the stream owns fd and closedir releases it; on failure fd is still ours to close.
  DIR* d = fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return DirHandle(d);
}

std::vector<Entry> ReadEntries(DIR* d) {
  std::vector<Entry> out;
  const int fd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{std::string(name), false};
#if defined(DT_DIR) && defined(DT_UNKNOWN)
    if (e->d_type != DT_UNKNOWN) {
      en.is_dir = e->d_type == DT_DIR;
      out.push_back(std::move(en));
      continue;
    }
#endif
    // Some file systems report no type, so the entry is looked up relative to the open directory.
    const FileInfo info = InfoAt(fd, en.name, Links::NoFollow);
    if (!info.Exists()) continue;
    en.is_dir = info.IsDirectory();
    out.push_back(std::move(en));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::optional<std::vector<Entry>> ListDir(const std::string& dir) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return std::nullopt;
  return ReadEntries(d.get());
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p = dir;
  if (p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace zc::util
