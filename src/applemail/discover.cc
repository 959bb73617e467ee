#include "applemail/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "tbdrop/discover.h"
#include "util/files.h"
#include "util/listing.h"
#include "util/paths.h"
#include "util/text.h"

namespace zc::applemail {
namespace {

using util::DirHandle;
using util::Entry;

constexpr std::string_view kMailboxSuffix = ".mbox";
constexpr std::string_view kMessagesDir = "Messages";
constexpr std::string_view kAttachmentsDir = "Attachments";
constexpr std::string_view kIndexDir = "MailData";
constexpr std::string_view kMessageSuffix = ".emlx";
// Digit folders nest two or three deep; a tree deeper than this is not
// Apple Mail's.
constexpr int kMaxDepth = 16;

bool isMailboxName(std::string_view name) {
  return name.size() > kMailboxSuffix.size() &&
         util::ASCIILower(name.substr(name.size() - kMailboxSuffix.size())) == kMailboxSuffix;
}

std::string levelName(std::string_view name) {
  return std::string(name.substr(0, name.size() - kMailboxSuffix.size()));
}

// The message files of a "Messages" folder.
void listMessages(DIR* d, const std::string& rel, std::vector<std::string>& files) {
  for (const Entry& e : util::ReadEntries(d)) {
    if (!e.is_dir && util::HasSuffix(e.name, kMessageSuffix)) files.push_back(util::JoinPath(rel, e.name));
  }
}

// Walks the folders of one mailbox below `d` (path `rel` below the
// library) for "Messages" folders, passing over nested mailboxes (they are
// mailboxes of their own) and the attachment trees.
void walkData(DIR* d, const std::string& rel, std::vector<std::string>& files, int depth) {
  if (depth > kMaxDepth) return;
  const int fd = dirfd(d);
  for (const Entry& e : util::ReadEntries(d)) {
    if (!e.is_dir || isMailboxName(e.name) || e.name == kAttachmentsDir) continue;
    DirHandle sub = util::OpenDirAt(fd, e.name.c_str());
    if (!sub) continue;
    if (e.name == kMessagesDir) {
      listMessages(sub.get(), util::JoinPath(rel, e.name), files);
    } else {
      walkData(sub.get(), util::JoinPath(rel, e.name), files, depth + 1);
    }
  }
}

// Appends the mailboxes among the entries of `d` (path `rel` below the
// library `root`), each named `prefix` + "/" + level, nested ones after
// their parent.
void collectMailboxes(DIR* d, const std::string& root, const std::string& rel, const std::string& prefix,
                      std::vector<Mailbox>& out, int depth) {
  if (depth > kMaxDepth) return;
  const int fd = dirfd(d);
  for (const Entry& e : util::ReadEntries(d)) {
    if (!e.is_dir || !isMailboxName(e.name)) continue;
    const std::string level = levelName(e.name);
    const std::string sub_rel = util::JoinPath(rel, e.name);
    Mailbox m;
    m.Path = util::JoinPath(root, sub_rel);
    m.Folder = prefix + "/" + level;
    if (tbdrop::isExcludedClass(level)) {
      m.Skipped = std::string(tbdrop::kExcludedReason);
      out.push_back(std::move(m));
      continue;
    }
    DirHandle sub = util::OpenDirAt(fd, e.name.c_str());
    if (!sub) continue;
    m.IsSent = tbdrop::isSentClass(level);
    walkData(sub.get(), sub_rel, m.Files, 0);
    std::sort(m.Files.begin(), m.Files.end());
    const std::string folder = m.Folder;
    out.push_back(std::move(m));
    rewinddir(sub.get());
    collectMailboxes(sub.get(), root, sub_rel, folder, out, depth + 1);
  }
}

// The N of a folder name "V<N>", or -1.
int versionOf(std::string_view name) {
  if (name.size() < 2 || name[0] != 'V') return -1;
  int n = 0;
  const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size() || n < 0) return -1;
  return n;
}

}  // namespace

std::string MailDir() {
  const std::optional<std::string> home = util::HomeDir();
  if (!home) return "";
  return util::JoinPath(util::JoinPath(*home, "Library"), "Mail");
}

ErrorOr<std::string> FindLibrary(const std::string& mail_dir) {
  if (mail_dir.empty()) return std::string();
  DirHandle d(opendir(mail_dir.c_str()));
  if (!d) {
    if (errno == EPERM || errno == EACCES) return Fail(ErrnoError("list " + mail_dir, errno));
    return std::string();
  }
  int best = -1;
  std::string best_name;
  for (const Entry& e : util::ReadEntries(d.get())) {
    const int n = versionOf(e.name);
    if (e.is_dir && n > best) {
      best = n;
      best_name = e.name;
    }
  }
  return best < 0 ? std::string() : util::JoinPath(mail_dir, best_name);
}

ErrorOr<Library> Discover(const std::string& root, const std::string& account_filter, bool include_local) {
  DirHandle d(opendir(root.c_str()));
  if (!d) return Fail(ErrnoError("list " + root, errno));
  const std::string filter = util::ToLower(account_filter);
  Library lib;
  lib.Root = root;
  const int fd = dirfd(d.get());
  std::vector<Mailbox> local;
  for (const Entry& e : util::ReadEntries(d.get())) {
    if (!e.is_dir || e.name == kIndexDir) continue;
    const bool is_local = e.name == kLocalDir;
    if (is_local && !include_local) continue;
    if (!is_local && !filter.empty() && util::ToLower(e.name).find(filter) == std::string::npos) continue;
    DirHandle acct = util::OpenDirAt(fd, e.name.c_str());
    if (!acct) continue;
    std::vector<Mailbox>& into = is_local ? local : lib.Mailboxes;
    const size_t before = into.size();
    collectMailboxes(acct.get(), root, e.name, is_local ? std::string(kLocalName) : e.name, into, 0);
    if (!is_local && into.size() > before) lib.Accounts.push_back(e.name);
  }
  // "On My Mac" comes after the accounts, as in the sidebar.
  for (Mailbox& m : local) lib.Mailboxes.push_back(std::move(m));
  return lib;
}

std::vector<std::string> FindExports(const std::string& dir) {
  std::vector<std::string> found;
  // (open folder, its path relative to `dir`, depth)
  struct Walk {
    static void in(DIR* d, const std::string& rel, bool is_export, std::vector<std::string>& found,
                   int depth) {
      if (depth > kMaxDepth) return;
      const int fd = dirfd(d);
      for (const Entry& e : util::ReadEntries(d)) {
        if (e.is_dir) {
          if (DirHandle sub = util::OpenDirAt(fd, e.name.c_str())) {
            in(sub.get(), rel.empty() ? e.name : util::JoinPath(rel, e.name), isMailboxName(e.name), found,
               depth + 1);
          }
          continue;
        }
        if (!is_export || e.name != "mbox") continue;
        // A regular file (never a link or a pipe).
        if (util::InfoAt(fd, e.name, /*follow=*/false).IsRegular()) {
          found.push_back(rel.empty() ? e.name : util::JoinPath(rel, e.name));
        }
      }
    }
  };
  DirHandle d(opendir(dir.c_str()));
  if (!d) return found;
  const std::string base = util::BaseName(dir);
  Walk::in(d.get(), "", isMailboxName(base), found, 0);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace zc::applemail
