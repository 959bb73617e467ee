/*
 * Finds Apple Mail's mailboxes on disk and describes them without opening a message file.
 * FindLibrary picks the versioned folder, and Discover goes through its account folders, naming
 * them from the accounts database. For each account collectMailboxes makes a Mailbox per ".mbox"
 * folder, and walkData fills in its message folders and file count. Subfolders are opened relative
 * to their parent's descriptor, while the path is carried along for results and errors. A
 * subfolder that cannot be listed leaves a reason in Unreadable and the walk goes on; only an
 * unlistable root makes Discover fail. FindExports is a separate walk for export folders.
 */
#include "applemail/discover.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "folders/folder_class.h"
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

// The name must be longer than the suffix, so a folder called just ".mbox" is no mailbox and a
// level name is never empty.
bool isMailboxName(std::string_view name) {
  return name.size() > kMailboxSuffix.size() &&
         util::ASCIILower(name.substr(name.size() - kMailboxSuffix.size())) == kMailboxSuffix;
}

// Call only with a name isMailboxName accepted: a shorter one would make the subtraction wrap.
// "Work.mbox" gives "Work".
std::string levelName(std::string_view name) {
  return std::string(name.substr(0, name.size() - kMailboxSuffix.size()));
}

// The message files of a "Messages" folder: entries named ".emlx" that are
// not folders (a link or a pipe among them is passed over when collected).
int64_t countMessages(DIR* d) {
  int64_t n = 0;
  for (const Entry& e : util::ReadEntries(d)) {
    if (!e.is_dir && util::HasSuffix(e.name, kMessageSuffix)) ++n;
  }
  return n;
}

// A folder that is there but cannot be listed: mail may be in it. One that
// vanished since it was listed holds nothing to miss.
bool unreadableCause(int errnum) { return errnum != 0 && errnum != ENOENT && errnum != ENOTDIR; }

// Unreadable holds a single text, so the first cause stays and later ones are dropped.
void keepFirst(std::string& into, const std::string& why) {
  if (into.empty()) into = why;
}

std::string tooDeep() {
  return "folders nested deeper than " + std::to_string(kMaxDepth) + " levels are not read";
}

// Walks the folders of mailbox `m` below `d` (path `rel` below the
// library `root`) for "Messages" folders, passing over nested mailboxes
// (they are mailboxes of their own) and the attachment trees.
void walkData(DIR* d, const std::string& root, const std::string& rel, Mailbox& m, int depth) {
  const int fd = dirfd(d);
  for (const Entry& e : util::ReadEntries(d)) {
    if (!e.is_dir || isMailboxName(e.name) || e.name == kAttachmentsDir) continue;
    const std::string sub_rel = util::JoinPath(rel, e.name);
    // Checked before opening, so the folder that was passed over is named. The mailbox itself is
    // walked at depth 0, so folders up to 16 levels below it are listed and anything deeper is
    // reported.
    if (depth >= kMaxDepth) {
      keepFirst(m.Unreadable, tooDeep() + ": " + util::JoinPath(root, sub_rel));
      continue;
    }
    DirHandle sub = util::OpenDirAt(fd, e.name.c_str());
    if (!sub) {
      // errno is copied at once, because building the message could change it.
      if (const int err = errno; unreadableCause(err))
        keepFirst(m.Unreadable, ErrnoError("list " + util::JoinPath(root, sub_rel), err).Message());
      continue;
    }
    if (e.name == kMessagesDir) {
      // The path is kept relative to the library; the collector joins it to the root and also uses
      // it in each message's provenance. Folders inside "Messages" are not entered.
      m.MessageDirs.push_back(sub_rel);
      m.FileCount += countMessages(sub.get());
    } else {
      walkData(sub.get(), root, sub_rel, m, depth + 1);
    }
  }
}

// Appends the mailboxes among the entries of `d` (path `rel` below the
// library `root`), each named `prefix` + "/" + level, nested ones after
// their parent; `levels` are the mailbox levels above them.
void collectMailboxes(DIR* d, const std::string& root, const std::string& rel, const std::string& prefix,
                      const std::string& levels, std::vector<Mailbox>& out, int depth) {
  const int fd = dirfd(d);
  for (const Entry& e : util::ReadEntries(d)) {
    if (!e.is_dir || !isMailboxName(e.name)) continue;
    const std::string level = levelName(e.name);
    const std::string sub_rel = util::JoinPath(rel, e.name);
    Mailbox m;
    m.Path = util::JoinPath(root, sub_rel);
    m.Folder = prefix + "/" + level;
    // An excluded mailbox is still listed, with its reason, but never opened, so mailboxes nested
    // in it do not appear at all.
    if (folders::IsExcludedClass(level)) {
      m.Skipped = std::string(folders::kExcludedReason);
      out.push_back(std::move(m));
      continue;
    }
    if (depth >= kMaxDepth) {
      m.Unreadable = "mailboxes nested deeper than " + std::to_string(kMaxDepth) + " levels are not read";
      out.push_back(std::move(m));
      continue;
    }
    DirHandle sub = util::OpenDirAt(fd, e.name.c_str());
    if (!sub) {
      if (const int err = errno; unreadableCause(err)) {
        m.Unreadable = ErrnoError("list " + m.Path, err).Message();
        out.push_back(std::move(m));
      }
      continue;
    }
    m.IsSent = isSentMailbox(levels, level);
    // Depth starts again at 0 here: data folders are counted per mailbox, apart from how deep the
    // mailbox itself is nested.
    walkData(sub.get(), root, sub_rel, m, 0);
    std::sort(m.MessageDirs.begin(), m.MessageDirs.end());
    // Copied before the move below empties `m`; the nested mailboxes need it as their prefix.
    const std::string folder = m.Folder;
    out.push_back(std::move(m));
    // walkData has already read this directory stream, so it is rewound for the second pass, which
    // looks for nested mailboxes.
    rewinddir(sub.get());
    // For "[Gmail].mbox/Sent Mail.mbox" the inner call gets levels "[Gmail]" and finds level "Sent
    // Mail", the pair isSentMailbox tests for.
    collectMailboxes(sub.get(), root, sub_rel, folder, levels.empty() ? level : levels + "/" + level, out,
                     depth + 1);
  }
}

// The N of a folder name "V<N>", or -1.
int versionOf(std::string_view name) {
  if (name.size() < 2 || name[0] != 'V') return -1;
  int n = 0;
  const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
  // The whole rest of the name must be a number that fits an int: "V10" gives 10, while "V", "V2x"
  // and "V-1" give -1.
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
    // Only a refused permission is an error, since a library may well be there. Any other failure
    // counts as no library, shown by an empty string.
    if (errno == EPERM || errno == EACCES) return Fail(ErrnoError("list " + mail_dir, errno));
    return std::string();
  }
  int best = -1;
  std::string best_name;
  for (const Entry& e : util::ReadEntries(d.get())) {
    const int n = versionOf(e.name);
    // Versions compare as numbers, so V10 wins over V9. Starting from -1 lets V0 count and keeps
    // out names that are no version.
    if (e.is_dir && n > best) {
      best = n;
      best_name = e.name;
    }
  }
  return best < 0 ? std::string() : util::JoinPath(mail_dir, best_name);
}

std::string AccountInfo::Shown(const std::string& dir) const {
  if (!Name.empty() && !Address.empty() && Name != Address) return Name + " (" + Address + ")";
  if (!Name.empty()) return Name;
  if (!Address.empty()) return Address;
  return dir;
}

std::string AccountsFile(const std::string& root) {
  // root is <home>/Library/Mail/V<N>.
  const std::string library = util::DirName(util::DirName(root));
  return util::JoinPath(util::JoinPath(library, "Accounts"), "Accounts4.sqlite");
}

bool isSentMailbox(std::string_view parents, std::string_view level) {
  if (folders::IsSentClass(level)) return true;
  // The parent levels must be exactly the Gmail folder, so a "Sent Mail" elsewhere or deeper down
  // is not matched by this rule.
  const std::string top = util::ASCIILower(parents);
  return (top == "[gmail]" || top == "[google mail]") && util::ASCIILower(level) == "sent mail";
}

ErrorOr<Library> Discover(const std::string& root, const std::string& account_filter,
                          LocalMailboxes local_mailboxes) {
  DirHandle d(opendir(root.c_str()));
  if (!d) return Fail(ErrnoError("list " + root, errno));
  const std::string filter = util::ToLower(account_filter);
  const std::map<std::string, AccountInfo> accounts = ReadAccounts(AccountsFile(root));
  // The filter is a case-insensitive substring of the folder name, account name or address; an
  // empty one matches every account.
  auto matches = [&](const std::string& dir, const AccountInfo* info) {
    if (filter.empty()) return true;
    auto has = [&](const std::string& text) { return util::ToLower(text).find(filter) != std::string::npos; };
    return has(dir) || (info != nullptr && (has(info->Name) || has(info->Address)));
  };
  Library lib;
  lib.Root = root;
  const int fd = dirfd(d.get());
  std::vector<Mailbox> local;
  for (const Entry& e : util::ReadEntries(d.get())) {
    if (!e.is_dir || e.name == kIndexDir) continue;
    const bool is_local = e.name == kLocalDir;
    if (is_local && local_mailboxes == LocalMailboxes::Skip) continue;
    // The lookup uses the lower-cased folder name, so the keys from ReadAccounts have to be lower
    // case too.
    const auto found = accounts.find(util::ASCIILower(e.name));
    const AccountInfo* info = found == accounts.end() ? nullptr : &found->second;
    // The filter does not apply to local mailboxes; only `local_mailboxes` decides about them.
    if (!is_local && !matches(e.name, info)) continue;
    const std::string shown =
        is_local ? std::string(kLocalName) : (info != nullptr ? info->Shown(e.name) : e.name);
    std::vector<Mailbox>& into = is_local ? local : lib.Mailboxes;
    DirHandle acct = util::OpenDirAt(fd, e.name.c_str());
    if (!acct) {
      if (const int err = errno; unreadableCause(err)) {
        Mailbox m;
        m.Path = util::JoinPath(root, e.name);
        m.Folder = shown;
        m.Unreadable = ErrnoError("list " + m.Path, err).Message();
        into.push_back(std::move(m));
        if (!is_local) lib.Accounts.push_back(e.name);
      }
      continue;
    }
    const size_t before = into.size();
    collectMailboxes(acct.get(), root, e.name, shown, "", into, 0);
    // An account counts only if it added a mailbox, and an excluded or unreadable one is enough.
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
    // `is_export` says whether `d` itself has a mailbox name, since an "mbox" file counts only
    // directly inside such a folder.
    static void in(DIR* d, const std::string& rel, bool is_export, std::vector<std::string>& found,
                   int depth) {
      // Unlike the mailbox walk, this one stops at the depth limit without a report.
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
        if (util::InfoAt(fd, e.name, util::Links::NoFollow).IsRegular()) {
          found.push_back(rel.empty() ? e.name : util::JoinPath(rel, e.name));
        }
      }
    }
  };
  DirHandle d(opendir(dir.c_str()));
  // A folder that cannot be opened gives the same empty list as one without exports.
  if (!d) return found;
  const std::string base = util::BaseName(dir);
  // The dropped folder may itself be an export. Its file is then found as plain "mbox", and
  // OpenExports names it after the folder because the path has no slash.
  Walk::in(d.get(), "", isMailboxName(base), found, 0);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace zc::applemail
