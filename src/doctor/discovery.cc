/*
 * Forwards to the Thunderbird discovery, handing the server filter through unchanged.
 */
#include "doctor/discovery.h"

namespace zc::doctor {

std::vector<Profile> discoverProfiles(const std::string& server) {
  return tbdrop::Discover(server, /*include_local=*/false);
}

}  // namespace zc::doctor
