#include "tbdrop/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "folders/folder_class.h"
#include "ingest/gmail_labels.h"
#include "tbdrop/profile_files.h"
#include "util/files.h"
#include "util/listing.h"
#include "util/paths.h"
#include "util/text.h"

// The sync watcher runs discovery every few seconds over profiles of
// thousands of folders, so everything below works relative to an open
// directory (no path is resolved from the root again) and asks the system
// for as little as it can: the listing's own entry types, one stat per
// candidate file, five bytes of it.
namespace zc::tbdrop {
namespace {

constexpr std::string_view kSubfolderSuffix = ".sbd";

using util::DirHandle;
using util::Entry;

std::string join(const std::string& dir, std::string_view name) { return util::JoinPath(dir, name); }

// The number of entries of an open directory.
int64_t countEntries(DIR* d) {
  int64_t n = 0;
  while (const dirent* e = readdir(d)) {
    std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") ++n;
  }
  return n;
}

bool isDirectoryAt(int at, const std::string& name) { return util::InfoAt(at, name).IsDirectory(); }

// Whether `dir` is a maildir folder, and then the number of entries of its
// "cur" and "new" directories together (in `count`). A maildir folder has
// "cur" and at least one of "new" or "tmp": Thunderbird's own maildir store
// makes only "cur" and "tmp", since "new" is for mail no client has seen.
// "tmp" holds files still being written and is never counted. Opening a
// directory is the test that it is one.
bool maildirCount(const std::string& dir, int64_t* count) {
  const std::string cur_path = join(dir, "cur"), new_path = join(dir, "new");
  // A directory that exists but cannot be listed still makes a maildir; it
  // counts 0.
  DirHandle cur(opendir(cur_path.c_str()));
  if (!cur && !isDirectoryAt(AT_FDCWD, cur_path)) return false;
  DirHandle fresh(opendir(new_path.c_str()));
  if (!fresh && !isDirectoryAt(AT_FDCWD, new_path) && !isDirectoryAt(AT_FDCWD, join(dir, "tmp")))
    return false;
  *count = (cur ? countEntries(cur.get()) : 0) + (fresh ? countEntries(fresh.get()) : 0);
  return true;
}

// The size of a regular file (a link is followed to its file), or 0 when
// the entry is anything else or cannot be examined: a pipe or a device is
// never opened, and a link to a directory never walked.
int64_t regularFileSizeAt(int at, const std::string& name) {
  const util::FileInfo info = util::InfoAt(at, name);
  return info.IsRegular() ? info.Size : 0;
}

// Whether a regular file begins with "From ", a UTF-8 byte-order mark
// allowed before it. When the file cannot be opened, `*open_errno` (if
// given) receives the cause.
bool isMboxAt(int at, const std::string& name, int* open_errno = nullptr) {
  // Non-blocking, so that a pipe put in place since it was examined cannot
  // stall a scan.
  auto fd = util::OpenRegularAt(at, name);
  if (!fd) {
    // What turned out no regular file since it was examined is no mbox,
    // and no unreadable one either.
    if (open_errno != nullptr && !Is(fd.error(), std::errc::invalid_argument))
      *open_errno = fd.error().Code().value();
    return false;
  }
  char buf[8];
  const size_t got = util::ReadFull(*fd, buf, sizeof buf, name).value_or(0);
  const std::string_view head(buf, got);
  return head.starts_with("From ") || head.starts_with(
                                          "\xEF\xBB\xBF"
                                          "From ");
}

// Index files, summaries and other profile data that never hold mail.
bool neverExamined(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = util::ToLower(std::string_view(name).substr(dot));
  return ext == ".msf" || ext == ".dat" || ext == ".html" || ext == ".json" || ext == ".sqlite";
}

// A folder that is there but cannot be read: the user's mail may be in it,
// so it is listed rather than passed over. A folder that vanished since it
// was listed is simply gone.
bool unreadableCause(int errnum) { return errnum != 0 && errnum != ENOENT && errnum != ENOTDIR; }

MailStore unreadableStore(std::string path, std::string folder, const std::string& step, int errnum) {
  MailStore s;
  s.Folder = std::move(folder);
  s.Kind = StoreKind::Unreadable;
  s.Unreadable = ErrnoError(step + " " + path, errnum).Message();
  s.Path = std::move(path);
  return s;
}

const RE2& syncIssuesPattern() {
  static const RE2 re("(?i)^sync issues(-[0-9]+)?$");
  return re;
}

// A compaction writes the folder anew into "nstmp" (or "nstmp-N" when that
// name is taken) and renames it over the folder at the end; one that failed
// leaves the file behind, full of mail the user had deleted.
const RE2& compactionPattern() {
  static const RE2 re("^nstmp(-[0-9]+)?$");
  return re;
}

bool hasEntry(const std::vector<Entry>& entries, const std::string& name) {
  return std::binary_search(entries.begin(), entries.end(), Entry{name, false},
                            [](const Entry& a, const Entry& b) { return a.name < b.name; });
}

MailStore excludedStore(std::string path, std::string folder, std::string_view reason) {
  MailStore s;
  s.Path = std::move(path);
  s.Folder = std::move(folder);
  s.Kind = StoreKind::Excluded;
  s.Skipped = std::string(reason);
  return s;
}

// Whether the folder `prefix` is Gmail's own folder of special mailboxes
// ("[Gmail]", "[Google Mail]" where the name is taken), whose children
// carry Gmail's label names: "Sent Mail", "Spam", "Bin", and the same in
// the account's language.
bool isGmailFolder(std::string_view prefix) {
  const size_t slash = prefix.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
  return last == "[Gmail]" || last == "[Google Mail]";
}

// collectStores over an open directory `d` whose path is `dir`.
void collectIn(DIR* d, const std::string& dir, const std::string& prefix, std::vector<MailStore>& out) {
  const int fd = dirfd(d);
  const std::vector<Entry> entries = util::ReadEntries(d);
  const bool gmail = isGmailFolder(prefix);
  for (const Entry& e : entries) {
    std::string level = e.name;
    if (util::HasSuffix(level, kSubfolderSuffix)) level.resize(level.size() - kSubfolderSuffix.size());
    std::string folder = prefix + "/" + level;
    const ingest::LabelClass gmail_class = gmail ? ingest::GmailLabelClass(level) : ingest::LabelClass::Other;

    if (folders::IsExcludedClass(level) || gmail_class == ingest::LabelClass::Excluded) {
      out.push_back(excludedStore(join(dir, e.name), std::move(folder), folders::kExcludedReason));
      continue;
    }
    if (RE2::FullMatch(level, syncIssuesPattern())) {
      out.push_back(excludedStore(join(dir, e.name), std::move(folder), kSyncIssuesReason));
      continue;
    }

    if (e.is_dir) {
      if (util::HasSuffix(e.name, kSubfolderSuffix)) {
        if (DirHandle sub = util::OpenDirAt(fd, e.name.c_str())) {
          collectIn(sub.get(), join(dir, e.name), folder, out);
        } else if (const int err = errno; unreadableCause(err)) {
          out.push_back(unreadableStore(join(dir, e.name), std::move(folder), "list", err));
        }
        continue;
      }
      int64_t msgs = 0;
      std::string path = join(dir, e.name);
      if (DirHandle self = util::OpenDirAt(fd, e.name.c_str()); !self) {
        if (const int err = errno; unreadableCause(err)) {
          out.push_back(unreadableStore(std::move(path), std::move(folder), "list", err));
        }
        continue;
      }
      if (maildirCount(path, &msgs)) {
        MailStore s;
        s.Path = std::move(path);
        s.Folder = std::move(folder);
        s.Kind = StoreKind::Maildir;
        s.Msgs = msgs;
        s.IsSent = folders::IsSentClass(e.name) || gmail_class == ingest::LabelClass::Sent;
        out.push_back(std::move(s));
      }
      continue;
    }

    if (neverExamined(e.name)) continue;
    const int64_t size = regularFileSizeAt(fd, e.name);
    if (size <= 0) continue;
    int open_errno = 0;
    if (!isMboxAt(fd, e.name, &open_errno)) {
      if (unreadableCause(open_errno)) {
        out.push_back(unreadableStore(join(dir, e.name), std::move(folder), "open", open_errno));
      }
      continue;
    }
    // A folder the user named "nstmp" has its summary file beside it.
    if (RE2::FullMatch(e.name, compactionPattern()) && !hasEntry(entries, e.name + ".msf")) {
      out.push_back(excludedStore(join(dir, e.name), std::move(folder), kCompactionReason));
      continue;
    }
    MailStore s;
    s.Path = join(dir, e.name);
    s.Folder = std::move(folder);
    s.Kind = StoreKind::Mbox;
    s.Bytes = size;
    s.IsSent = folders::IsSentClass(e.name) || gmail_class == ingest::LabelClass::Sent;
    out.push_back(std::move(s));
  }
}

// A directory as the file system knows it: device and inode.
using FileID = std::pair<int64_t, int64_t>;

// The identity of the directory at `path` (links followed); nothing when it
// is no directory.
std::optional<FileID> directoryID(const std::string& path) {
  const util::FileInfo info = util::InfoOf(path);
  if (!info.IsDirectory()) return std::nullopt;
  return FileID{info.Device, info.Inode};
}

// Account types whose folders hold no mail of the user's own to collect:
// feeds, newsgroups, and the local tree (Local Folders, smart mailboxes),
// which is collected only when asked for.
bool accountTypeNeverCollected(const std::string& type) {
  return type == "rss" || type == "nntp" || type == "none";
}

// Account types that are mail servers: their folder is listed even while
// it holds no store yet.
bool mailServerType(const std::string& type) { return type == "imap" || type == "pop3" || type == "ews"; }

bool passesFilter(const std::string& name, const std::string& filter) {
  return filter.empty() || util::ToLower(name).find(filter) != std::string::npos;
}

// Folders under "Mail" that belong to no mail server.
bool localMailFolder(const std::string& name) {
  return name == kLocalFolders || util::HasPrefix(name, "Feeds") || name == "smart mailboxes";
}

// One server's folder tree outside ImapMail, before it joins the profile.
struct ServerTree {
  std::string Name;
  std::vector<MailStore> Stores;
};

bool hasStore(const std::vector<MailStore>& stores) {
  return std::any_of(stores.begin(), stores.end(),
                     [](const MailStore& s) { return s.Kind != StoreKind::Excluded; });
}

// The server folders of the profile at `dir` and their stores: every
// directory under ImapMail, as always; then the accounts its prefs.js names
// whose folders lie elsewhere (Exchange and POP3 accounts keep theirs under
// Mail), or, without a readable prefs.js, the server-like folders under
// Mail; then, when asked for, Local Folders. The filter (lower-cased)
// applies to an account's host name, or to the folder's name where no
// account names it.
Profile discoverProfile(const std::string& dir, const std::string& filter, LocalFolders local) {
  Profile p;
  p.Dir = dir;
  const std::optional<std::vector<Account>> accounts = ReadAccounts(dir);
  // The account that owns each folder, by the folder's identity.
  std::vector<std::pair<FileID, const Account*>> owners;
  if (accounts) {
    for (const Account& a : *accounts) {
      const std::string folder = AccountFolder(a, dir);
      if (folder.empty()) continue;
      if (std::optional<FileID> id = directoryID(folder)) owners.emplace_back(*id, &a);
    }
  }
  auto ownerOf = [&](const FileID& id) -> const Account* {
    for (const auto& [fid, a] : owners) {
      if (fid == id) return a;
    }
    return nullptr;
  };
  std::set<FileID> taken;

  const std::string imap = join(p.Dir, "ImapMail");
  if (const std::optional<std::vector<Entry>> servers = util::ListDir(imap)) {
    for (const Entry& srv : *servers) {
      if (!srv.is_dir) continue;
      const std::string path = join(imap, srv.name);
      const std::optional<FileID> id = directoryID(path);
      const Account* owner = id ? ownerOf(*id) : nullptr;
      if (!passesFilter(owner != nullptr ? owner->Hostname : srv.name, filter)) continue;
      if (id) taken.insert(*id);
      p.Servers.push_back(srv.name);
      collectStores(path, srv.name, p.Stores);
    }
  }

  std::vector<ServerTree> others;
  auto addTree = [&](const std::string& path, const std::string& name, bool always) {
    const std::optional<FileID> id = directoryID(path);
    if (!id || taken.count(*id) != 0) return;
    ServerTree t{name, {}};
    collectStores(path, name, t.Stores);
    if (!always && !hasStore(t.Stores)) return;
    taken.insert(*id);
    others.push_back(std::move(t));
  };
  if (accounts) {
    for (const Account& a : *accounts) {
      if (accountTypeNeverCollected(a.Type) || !passesFilter(a.Hostname, filter)) continue;
      const std::string folder = AccountFolder(a, dir);
      if (folder.empty()) continue;
      addTree(folder, util::BaseName(folder), mailServerType(a.Type));
    }
  } else {
    const std::string mail = join(p.Dir, "Mail");
    if (const std::optional<std::vector<Entry>> entries = util::ListDir(mail)) {
      for (const Entry& e : *entries) {
        if (!e.is_dir || localMailFolder(e.name) || !passesFilter(e.name, filter)) continue;
        addTree(join(mail, e.name), e.name, false);
      }
    }
  }
  std::stable_sort(others.begin(), others.end(),
                   [](const ServerTree& a, const ServerTree& b) { return a.Name < b.Name; });
  for (ServerTree& t : others) {
    p.Servers.push_back(t.Name);
    for (MailStore& s : t.Stores) p.Stores.push_back(std::move(s));
  }

  if (local == LocalFolders::Include) {
    const std::string local_dir = join(join(p.Dir, "Mail"), kLocalFolders);
    const std::optional<FileID> id = directoryID(local_dir);
    if (id && taken.count(*id) == 0) collectStores(local_dir, std::string(kLocalFolders), p.Stores);
  }
  return p;
}

}  // namespace

std::string_view KindName(StoreKind kind) {
  switch (kind) {
    case StoreKind::Mbox:
      return "mbox";
    case StoreKind::Maildir:
      return "maildir";
    case StoreKind::Excluded:
      return "excluded";
    case StoreKind::Unreadable:
      return "unreadable";
  }
  return "";
}

void collectStores(const std::string& dir, const std::string& prefix, std::vector<MailStore>& out) {
  DirHandle d(opendir(dir.c_str()));
  if (d) collectIn(d.get(), dir, prefix, out);
}

std::vector<std::string> ProfileRoots() {
  const std::optional<std::string> home = util::HomeDir();
  if (!home) return {};
  const std::string root = join(join(join(*home, "Library"), "Thunderbird"), "Profiles");
  if (!isDirectoryAt(AT_FDCWD, root)) return {};
  return {root};
}

std::vector<Profile> Discover(const std::string& server_filter, LocalFolders local) {
  return DiscoverIn(ProfileRoots(), server_filter, local, ListedProfiles());
}

std::vector<Profile> DiscoverIn(const std::vector<std::string>& roots, const std::string& server_filter,
                                LocalFolders local, const std::vector<std::string>& listed) {
  const std::string filter = util::ToLower(server_filter);
  std::vector<Profile> found;
  // Profiles and account folders by what they are on disk, so that one
  // reached twice (listed and under a root, or through a link) is taken once.
  std::set<FileID> seen_profiles;
  auto visit = [&](const std::string& dir) {
    const std::optional<FileID> id = directoryID(dir);
    if (!id || !seen_profiles.insert(*id).second) return;
    Profile p = discoverProfile(dir, filter, local);
    if (!p.Servers.empty() || !p.Stores.empty()) found.push_back(std::move(p));
  };
  for (const std::string& root : roots) {
    const std::optional<std::vector<Entry>> entries = util::ListDir(root);
    if (!entries) continue;
    // Any directory (or link to one) is taken to be a profile.
    for (const Entry& e : *entries) visit(join(root, e.name));
  }
  for (const std::string& dir : listed) visit(dir);
  return found;
}

}  // namespace zc::tbdrop
