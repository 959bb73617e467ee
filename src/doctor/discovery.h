#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zc::doctor {

// The Thunderbird profile records the machine checks judge. These mirror the
// discovery records and go once discovery is linked in.
struct MailStore {
  std::string Path;
  std::string Folder;
  std::string Kind;
  int64_t Bytes = 0;
  bool IsSent = false;
  int Msgs = 0;
  std::string Skipped;
};

struct Profile {
  std::string Dir;
  std::vector<std::string> Servers;
  std::vector<MailStore> Stores;
};

// Thunderbird profiles with IMAP server folders matching `server` (without
// the local folder tree). This build has no discovery: none are found.
inline std::vector<Profile> discoverProfiles(const std::string& /*server*/) { return {}; }

}  // namespace zc::doctor
