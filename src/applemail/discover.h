#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Finding the mail Apple Mail keeps on disk: the newest library folder
// (~/Library/Mail/V<N>), its accounts, their mailboxes (".mbox" folders,
// nested) and the message files in each. Discovery reads listings only: no
// message file is opened, and the index folder MailData is never entered.
namespace zc::applemail {

// The folder name "On My Mac" mailboxes live in, and how it is shown.
inline constexpr std::string_view kLocalDir = "Mailboxes";
inline constexpr std::string_view kLocalName = "On My Mac";

// Whether discovery adds the "On My Mac" mailboxes (kept on this computer
// alone, in no account) to the accounts' mailboxes.
enum class LocalMailboxes { Skip, Include };

// One mailbox, or one excluded mailbox.
struct Mailbox {
  std::string Path;    // the ".mbox" folder
  std::string Folder;  // account, then each mailbox level without ".mbox", joined with "/"
  bool IsSent = false;
  std::string Skipped;  // the exclusion reason; empty for a mailbox that is collected
  // Its "Messages" folders, as paths below the library folder, in byte
  // order; the message files in them are listed when they are collected.
  // Nested mailboxes keep their own.
  std::vector<std::string> MessageDirs;
  int64_t FileCount = 0;  // ".emlx" and ".partial.emlx" files in them when discovered
  // Why the mailbox, or a folder of it, could not be listed (the first such
  // error); empty when all of it could. Nothing of a mailbox that could not
  // be opened is collected (it has no MessageDirs); of one that could, what
  // could be listed is.
  std::string Unreadable;
};

// An account of Apple Mail: the name and address the system's account
// list gives its folder, either empty when it gives none.
struct AccountInfo {
  std::string Name;     // what the user sees in Mail's sidebar
  std::string Address;  // usually the mail address

  // "<name> (<address>)", or the one of them that is there, or `dir`.
  std::string Shown(const std::string& dir) const;
};

// The library folder and what it holds.
struct Library {
  std::string Root;                   // ~/Library/Mail/V<N>
  std::vector<std::string> Accounts;  // account folders that passed the filter, in name order
  std::vector<Mailbox> Mailboxes;     // in discovery order
};

// The newest library folder under `mail_dir` (the "V<N>" folder with the
// highest N), or "" when there is none. Errors: "list <path>: <cause>"
// when listing is refused (macOS without Full Disk Access answers EPERM;
// the error carries the code).
ErrorOr<std::string> FindLibrary(const std::string& mail_dir);

// HOME/Library/Mail, or "" when HOME is not set.
std::string MailDir();

// The account list beside a library folder: ~/Library/Accounts/
// Accounts4.sqlite for ~/Library/Mail/V<N>.
std::string AccountsFile(const std::string& root);

// The accounts the account list `path` names, by their identifier in
// lower case (the folder's name): each account's description and user name, taken from its parent
// account where its own are empty. The file is opened read only and
// never waited on for long; an account list that cannot be opened or read,
// or whose table is not the one expected, gives no accounts.
std::map<std::string, AccountInfo> ReadAccounts(const std::string& path);

// The accounts and mailboxes of library folder `root`. Account folders are
// shown by the names ReadAccounts(AccountsFile(root)) gives them (by the
// folder name where it gives none). `account_filter`, when not empty, keeps
// only account folders whose lower-cased folder name, account name or
// address contains it lower-cased; LocalMailboxes::Include adds the "On My
// Mac" mailboxes, which the filter does not touch. Deleted, trash and junk
// mailboxes are listed and not looked into. An account folder, mailbox or
// folder inside one that cannot be listed is listed with the error in
// Unreadable, and so are mailboxes nested deeper than the walk goes.
// Symbolic links are never followed. Errors: "list <root>: <cause>" (with
// the code) when the library folder cannot be listed.
ErrorOr<Library> Discover(const std::string& root, const std::string& account_filter,
                          LocalMailboxes local_mailboxes);

// Whether a mailbox's level name, below the levels `parents` (joined with
// "/", empty at the top), holds mail the user sent: the sent-class names
// mail folders have, and Gmail's "[Gmail]/Sent Mail" (also under the
// "[Google Mail]" name Gmail uses in some countries).
bool isSentMailbox(std::string_view parents, std::string_view level);

// The export mbox files in folder `dir`: every file named "mbox" inside a
// folder whose name ends in ".mbox" (`dir` itself included), at any depth,
// as paths relative to `dir` ("mbox" for `dir` itself), in byte order.
// Symbolic links are never followed.
std::vector<std::string> FindExports(const std::string& dir);

}  // namespace zc::applemail
