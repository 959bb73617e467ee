#include "tbdrop/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "tbdrop/listing.h"
#include "util/text.h"

// The sync watcher runs discovery every few seconds over profiles of
// thousands of folders, so everything below works relative to an open
// directory (no path is resolved from the root again) and asks the system
// for as little as it can: the listing's own entry types, one stat per
// candidate file, five bytes of it.
namespace zc::tbdrop {
namespace {

constexpr std::string_view kSubfolderSuffix = ".sbd";

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

struct DirClose {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

// Opens directory `name` of `at` for listing; never follows a link, so a
// link that points back up the tree cannot make a loop.
DirHandle openDirAt(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return DirHandle(d);
}

// The entries of an open directory (without "." and ".."), sorted by name
// byte by byte. Entries whose type cannot be told are left out.
std::vector<Entry> readEntries(DIR* d) {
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
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    en.is_dir = S_ISDIR(st.st_mode);
    out.push_back(std::move(en));
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The number of entries of an open directory.
int64_t countEntries(DIR* d) {
  int64_t n = 0;
  while (const dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") ++n;
  }
  return n;
}

bool isDirectoryAt(int at, const std::string& name) {
  struct stat st {};
  return fstatat(at, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Whether `dir` is a maildir folder, and then the number of entries of its
// "cur" and "new" directories together (in `count`). Opening them is the
// test that they are directories.
bool maildirCount(const std::string& dir, int64_t* count) {
  const std::string cur_path = join(dir, "cur"), new_path = join(dir, "new");
  // A directory that exists but cannot be listed still makes a maildir; it
  // counts 0.
  DirHandle cur(opendir(cur_path.c_str()));
  if (!cur && !isDirectoryAt(AT_FDCWD, cur_path)) return false;
  DirHandle fresh(opendir(new_path.c_str()));
  if (!fresh && !isDirectoryAt(AT_FDCWD, new_path)) return false;
  *count = (cur ? countEntries(cur.get()) : 0) + (fresh ? countEntries(fresh.get()) : 0);
  return true;
}

// The size of a regular file (a link is followed to its file), or 0 when
// the entry is anything else or cannot be examined: a pipe or a device is
// never opened, and a link to a directory never walked.
int64_t regularFileSizeAt(int at, const std::string& name) {
  struct stat st {};
  if (fstatat(at, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Whether the first five bytes of a regular file are "From ".
bool isMboxAt(int at, const char* name) {
  int fd;
  // Non-blocking, so that a pipe put in place since it was examined cannot
  // stall a scan.
  do {
    fd = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char buf[5];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == sizeof buf && std::string_view(buf, sizeof buf) == "From ";
}

// Index files, summaries and other profile data that never hold mail.
bool neverExamined(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = util::ToLower(std::string_view(name).substr(dot));
  return ext == ".msf" || ext == ".dat" || ext == ".html" || ext == ".json" || ext == ".sqlite";
}

const RE2& sentPattern() {
  static const RE2 re("(?i)^(sent( items?| messages)?|outbox|απεσταλμένα|εξερχόμενα)(-[0-9]+)?$");
  return re;
}

const RE2& excludedPattern() {
  static const RE2 re(
      "(?i)^(deleted( items| messages)?|trash|junk( e-?mail)?|spam|bin|bulk mail|διαγραμμένα|"
      "κάδος( απορριμμάτων)?|ανεπιθύμητα)(-[0-9]+)?$");
  return re;
}

// collectStores over an open directory `d` whose path is `dir`.
void collectIn(DIR* d, const std::string& dir, const std::string& prefix, std::vector<MailStore>& out) {
  const int fd = dirfd(d);
  for (const Entry& e : readEntries(d)) {
    std::string level = e.name;
    if (util::HasSuffix(level, kSubfolderSuffix)) level.resize(level.size() - kSubfolderSuffix.size());
    std::string folder = prefix + "/" + level;

    if (isExcludedClass(level)) {
      MailStore s;
      s.Path = join(dir, e.name);
      s.Folder = std::move(folder);
      s.Kind = "excluded";
      s.Skipped = std::string(kExcludedReason);
      out.push_back(std::move(s));
      continue;
    }

    if (e.is_dir) {
      if (util::HasSuffix(e.name, kSubfolderSuffix)) {
        if (DirHandle sub = openDirAt(fd, e.name.c_str()))
          collectIn(sub.get(), join(dir, e.name), folder, out);
        continue;
      }
      int64_t msgs = 0;
      std::string path = join(dir, e.name);
      if (maildirCount(path, &msgs)) {
        MailStore s;
        s.Path = std::move(path);
        s.Folder = std::move(folder);
        s.Kind = "maildir";
        s.Msgs = msgs;
        s.IsSent = isSentClass(e.name);
        out.push_back(std::move(s));
      }
      continue;
    }

    if (neverExamined(e.name)) continue;
    const int64_t size = regularFileSizeAt(fd, e.name);
    if (size <= 0 || !isMboxAt(fd, e.name.c_str())) continue;
    MailStore s;
    s.Path = join(dir, e.name);
    s.Folder = std::move(folder);
    s.Kind = "mbox";
    s.Bytes = size;
    s.IsSent = isSentClass(e.name);
    out.push_back(std::move(s));
  }
}

}  // namespace

bool listDir(const std::string& dir, std::vector<Entry>* out) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return false;
  *out = readEntries(d.get());
  return true;
}

std::string joinPath(const std::string& dir, const std::string& name) { return join(dir, name); }

bool isSentClass(std::string_view name) { return RE2::FullMatch(name, sentPattern()); }

bool isExcludedClass(std::string_view name) { return RE2::FullMatch(name, excludedPattern()); }

bool isMbox(const std::string& path) {
  return regularFileSizeAt(AT_FDCWD, path) > 0 && isMboxAt(AT_FDCWD, path.c_str());
}

bool isMaildir(const std::string& dir) {
  return isDirectoryAt(AT_FDCWD, join(dir, "cur")) && isDirectoryAt(AT_FDCWD, join(dir, "new"));
}

void collectStores(const std::string& dir, const std::string& prefix, std::vector<MailStore>& out) {
  DirHandle d(opendir(dir.c_str()));
  if (d) collectIn(d.get(), dir, prefix, out);
}

std::vector<std::string> ProfileRoots() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::string root = join(join(join(home, "Library"), "Thunderbird"), "Profiles");
  if (!isDirectoryAt(AT_FDCWD, root)) return {};
  return {root};
}

std::vector<Profile> Discover(const std::string& server_filter, bool include_local) {
  return DiscoverIn(ProfileRoots(), server_filter, include_local);
}

std::vector<Profile> DiscoverIn(const std::vector<std::string>& roots, const std::string& server_filter,
                                bool include_local) {
  const std::string filter = util::ToLower(server_filter);
  std::vector<Profile> found;
  for (const std::string& root : roots) {
    std::vector<Entry> entries;
    if (!listDir(root, &entries)) continue;
    for (const Entry& e : entries) {
      if (!e.is_dir) continue;
      Profile p;
      p.Dir = join(root, e.name);

      const std::string imap = join(p.Dir, "ImapMail");
      std::vector<Entry> servers;
      if (listDir(imap, &servers)) {
        for (const Entry& srv : servers) {
          if (!srv.is_dir) continue;
          if (!filter.empty() && util::ToLower(srv.name).find(filter) == std::string::npos) continue;
          p.Servers.push_back(srv.name);
          collectStores(join(imap, srv.name), srv.name, p.Stores);
        }
      }

      if (include_local) {
        const std::string local = join(join(p.Dir, "Mail"), kLocalFolders);
        if (isDirectoryAt(AT_FDCWD, local)) collectStores(local, std::string(kLocalFolders), p.Stores);
      }

      if (!p.Servers.empty() || !p.Stores.empty()) found.push_back(std::move(p));
    }
  }
  return found;
}

}  // namespace zc::tbdrop
