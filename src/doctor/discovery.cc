#include "doctor/discovery.h"

namespace zc::doctor {

std::vector<Profile> discoverProfiles(const std::string& server) {
  auto profiles = tbdrop::Discover(server, /*include_local=*/false);
  if (!profiles) return {};
  return std::move(*profiles);
}

}  // namespace zc::doctor
