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

namespace zc::tbdrop {
namespace {

constexpr std::string_view kSubfolderSuffix = ".sbd";

struct DirClose {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

// The number of entries of `dir`, 0 when it cannot be listed.
int64_t countEntries(const std::string& dir) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return 0;
  int64_t n = 0;
  while (const dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  return n;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The size of a regular file (a link is followed to its file), or 0 when
// the entry is anything else or cannot be examined: a pipe or a device must
// never be opened, and a link to a directory never walked.
int64_t regularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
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

std::string join(const std::string& dir, std::string_view name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

bool listDir(const std::string& dir, std::vector<Entry>* out) {
  DirHandle d(opendir(dir.c_str()));
  if (!d) return false;
  const int fd = dirfd(d.get());
  while (true) {
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{std::string(name), false};
#if defined(DT_DIR) && defined(DT_UNKNOWN)
    if (e->d_type != DT_UNKNOWN) {
      en.is_dir = e->d_type == DT_DIR;
      out->push_back(std::move(en));
      continue;
    }
#endif
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    en.is_dir = S_ISDIR(st.st_mode);
    out->push_back(std::move(en));
  }
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

std::string joinPath(const std::string& dir, const std::string& name) { return join(dir, name); }

bool isSentClass(std::string_view name) { return RE2::FullMatch(name, sentPattern()); }

bool isExcludedClass(std::string_view name) { return RE2::FullMatch(name, excludedPattern()); }

bool isMbox(const std::string& path) {
  // Non-blocking, so that a pipe that slipped through can never stall a scan.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[5];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == sizeof buf && std::string_view(buf, sizeof buf) == "From ";
  }
  ::close(fd);
  return ok;
}

bool isMaildir(const std::string& dir) {
  return isDirectory(join(dir, "cur")) && isDirectory(join(dir, "new"));
}

void collectStores(const std::string& dir, const std::string& prefix, std::vector<MailStore>& out) {
  std::vector<Entry> entries;
  if (!listDir(dir, &entries)) return;
  for (const Entry& e : entries) {
    std::string level = e.name;
    if (util::HasSuffix(level, kSubfolderSuffix)) level.resize(level.size() - kSubfolderSuffix.size());
    const std::string path = join(dir, e.name);
    std::string folder = prefix + "/" + level;

    if (isExcludedClass(level)) {
      MailStore s;
      s.Path = path;
      s.Folder = std::move(folder);
      s.Kind = "excluded";
      s.Skipped = std::string(kExcludedReason);
      out.push_back(std::move(s));
      continue;
    }

    if (e.is_dir) {
      if (util::HasSuffix(e.name, kSubfolderSuffix)) {
        collectStores(path, folder, out);
      } else if (isMaildir(path)) {
        MailStore s;
        s.Path = path;
        s.Folder = std::move(folder);
        s.Kind = "maildir";
        s.Msgs = countEntries(join(path, "cur")) + countEntries(join(path, "new"));
        s.IsSent = isSentClass(e.name);
        out.push_back(std::move(s));
      }
      continue;
    }

    if (neverExamined(e.name)) continue;
    const int64_t size = regularFileSize(path);
    if (size <= 0 || !isMbox(path)) continue;
    MailStore s;
    s.Path = path;
    s.Folder = std::move(folder);
    s.Kind = "mbox";
    s.Bytes = size;
    s.IsSent = isSentClass(e.name);
    out.push_back(std::move(s));
  }
}

std::vector<std::string> ProfileRoots() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  const std::string root = join(join(join(home, "Library"), "Thunderbird"), "Profiles");
  if (!isDirectory(root)) return {};
  return {root};
}

ErrorOr<std::vector<Profile>> Discover(const std::string& server_filter, bool include_local) {
  return DiscoverIn(ProfileRoots(), server_filter, include_local);
}

ErrorOr<std::vector<Profile>> DiscoverIn(const std::vector<std::string>& roots,
                                         const std::string& server_filter, bool include_local) {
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
        if (isDirectory(local)) collectStores(local, std::string(kLocalFolders), p.Stores);
      }

      if (!p.Servers.empty() || !p.Stores.empty()) found.push_back(std::move(p));
    }
  }
  return found;
}

}  // namespace zc::tbdrop
