#pragma once

#include <string>
#include <vector>

#include "tbdrop/discover.h"

namespace zc::doctor {

using tbdrop::MailStore;
using tbdrop::Profile;

// Thunderbird profiles with IMAP server folders matching `server`, without
// the local folder tree.
std::vector<Profile> discoverProfiles(const std::string& server);

}  // namespace zc::doctor
