#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Finding the mail a local Thunderbird keeps on disk: its profiles, the IMAP
// server folders in them (and optionally the Local Folders tree), and every
// folder store there, an mbox file or a maildir directory. Discovery only
// looks at listings and the first five bytes of candidate files.
namespace zc::tbdrop {

// Why Outlook's "Sync Issues" folders (conflict and failure copies made by
// its sync, not mail anyone sent) are listed but never collected.
inline constexpr std::string_view kSyncIssuesReason = "Outlook's sync-conflict copies — never collected";
// Why a compaction's left-over "nstmp" file is listed but never collected.
inline constexpr std::string_view kCompactionReason =
    "nstmp left-over of a failed compaction (deleted mail) — never collected";
// The folder prefix of the Local Folders tree.
inline constexpr std::string_view kLocalFolders = "Local Folders";

// What a folder store is on disk, or why it is not read.
enum class StoreKind { Mbox, Maildir, Excluded, Unreadable };

// The word listings print for a store's kind: "mbox", "maildir",
// "excluded" or "unreadable".
std::string_view KindName(StoreKind kind);

// Whether discovery adds the Local Folders tree (the mail a profile keeps
// on this computer alone) to the server folders.
enum class LocalFolders { Skip, Include };

// One folder store, or one excluded folder.
struct MailStore {
  std::string Path;    // the mbox file, the maildir directory, or the excluded entry
  std::string Folder;  // server (or "Local Folders"), then each level, joined with "/"
  StoreKind Kind = StoreKind::Mbox;
  int64_t Bytes = 0;    // mbox: the file's size from its listing; else 0
  bool IsSent = false;  // the folder is sent-class (never for Excluded)
  int64_t Msgs = 0;     // maildir: entries in cur and new (where it exists) together; else 0
  std::string Skipped;  // Excluded: the reason; empty for a store that is collected
  // Unreadable: why a folder file or folder directory could not be
  // opened or listed (the error's text); nothing of it is collected, and
  // the run reports it.
  std::string Unreadable;

  // Whether this is a store to collect, not an excluded folder.
  bool Collected() const { return Skipped.empty(); }
};

// One Thunderbird profile directory.
struct Profile {
  std::string Dir;  // full path of the profile directory
  // The server folders that passed the filter: those under ImapMail in name
  // order, then the other accounts' folders in name order.
  std::vector<std::string> Servers;
  std::vector<MailStore> Stores;  // in discovery order
};

// The profile roots that exist: HOME/Library/Thunderbird/Profiles when it is
// a directory; empty when it is not or HOME is not set.
std::vector<std::string> ProfileRoots();

// DiscoverIn over ProfileRoots() and the profiles that profiles.ini lists.
// Folders that cannot be read are passed over.
std::vector<Profile> Discover(const std::string& server_filter, LocalFolders local);

// The profiles under `roots` (each directory of a root, or link to one, is
// taken for a profile), then the `listed` profile directories, that have a
// matching server or a store; a directory reached twice is taken once.
// A profile's servers are the directories under its ImapMail, then the
// folders of the other mail accounts its prefs.js names (IMAP, POP3,
// Exchange and any newer kind that holds stores; never feeds, news or the
// local tree), or, without a readable prefs.js, the folders under its Mail
// except Local Folders, Feeds and smart mailboxes. `server_filter`, when
// not empty, keeps only servers whose lower-cased host name (folder name
// where no account names it) contains it lower-cased; LocalFolders::Include
// adds the Local Folders tree, which the filter does not touch. Folders that
// cannot be read are passed over.
std::vector<Profile> DiscoverIn(const std::vector<std::string>& roots, const std::string& server_filter,
                                LocalFolders local, const std::vector<std::string>& listed = {});

// Appends the stores of folder directory `dir` to `out`, each folder named
// `prefix` + "/" + level, descending into ".sbd" subfolder directories
// depth first in byte order of names. Excluded folders are listed and not
// looked into, and so are Outlook's "Sync Issues" folders; a compaction's
// left-over "nstmp" file (one without an "nstmp.msf" beside it) is listed as
// excluded. Symbolic links are never descended into.
void collectStores(const std::string& dir, const std::string& prefix, std::vector<MailStore>& out);

}  // namespace zc::tbdrop
