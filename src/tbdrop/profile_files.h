#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What Thunderbird writes about its profiles and accounts: the profile list
// (profiles.ini beside the Profiles folder) and each profile's accounts (the
// mail.server.* preferences of its prefs.js).
namespace zc::tbdrop {

// One incoming-mail account of a profile, as its prefs.js names it.
struct Account {
  std::string Key;              // the preference branch, e.g. "server2"
  std::string Type;             // lower-cased: "imap", "pop3", "ews", "none", "rss", "nntp", …
  std::string Hostname;         // the server's host name
  std::string DirectoryRel;     // e.g. "[ProfD]ImapMail/outlook.office365.com"
  std::string Directory;        // absolute; stale once the profile was moved
  std::string StoreContractID;  // the folder store kind; mbox when empty
};

// The accounts of prefs.js text, in order of their preference branch. Lines
// other than user_pref("mail.server.<key>.<field>", "<text>"); are passed
// over.
std::vector<Account> ParsePrefsAccounts(std::string_view text);

// The accounts of `profile_dir`/prefs.js; nothing when the file cannot be
// read (or is not a regular file).
std::optional<std::vector<Account>> ReadAccounts(const std::string& profile_dir);

// The folder that holds an account's mail folders: directory-rel (relative
// to the profile) when it names a directory, else directory, else the
// default place (ImapMail/<host> for IMAP, Mail/<host> for the others).
// Empty when none of them is a directory.
std::string AccountFolder(const Account& account, const std::string& profile_dir);

// The profile directories that profiles.ini text lists, in file order:
// a relative Path (IsRelative=1) joined to `base`, an absolute one as it is.
std::vector<std::string> ParseProfilesIni(std::string_view text, const std::string& base);

// The profile directories listed in HOME/Library/Thunderbird/profiles.ini;
// empty when HOME is not set or the file cannot be read.
std::vector<std::string> ListedProfiles();

}  // namespace zc::tbdrop
