#pragma once

#include <cstdint>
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

// One mailbox, or one excluded mailbox.
struct Mailbox {
  std::string Path;    // the ".mbox" folder
  std::string Folder;  // account, then each mailbox level without ".mbox", joined with "/"
  bool IsSent = false;
  std::string Skipped;  // the exclusion reason; empty for a mailbox that is collected
  // Its ".emlx" and ".partial.emlx" files, as paths below the library
  // folder, in byte order. Nested mailboxes keep their own.
  std::vector<std::string> Files;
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

// The accounts and mailboxes of library folder `root`. `account_filter`,
// when not empty, keeps only account folders whose lower-cased name
// contains it lower-cased; `include_local` adds the "On My Mac" mailboxes,
// which the filter does not touch. Deleted, trash and junk mailboxes are
// listed and not looked into. Symbolic links are never followed. Errors:
// "list <root>: <cause>" (with the code) when the library folder cannot be
// listed.
ErrorOr<Library> Discover(const std::string& root, const std::string& account_filter, bool include_local);

// The export mbox files in folder `dir`: every file named "mbox" inside a
// folder whose name ends in ".mbox" (`dir` itself included), at any depth,
// as paths relative to `dir` ("mbox" for `dir` itself), in byte order.
// Symbolic links are never followed.
std::vector<std::string> FindExports(const std::string& dir);

}  // namespace zc::applemail
