/*
 * Builds the paths where applications may be installed from environment variables read anew on
 * each call, and checks whether a path exists.
 */
#include "util/paths.h"

#include <cstdlib>

#include "util/files.h"

namespace zc::util {

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

std::string ApplicationsDir() {
  const char* dir = std::getenv("ZELVAR_TEST_APPLICATIONS_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/Applications";
}

std::string ApplicationPath(std::string_view bundle) { return ApplicationsDir() + "/" + std::string(bundle); }

std::vector<std::string> ApplicationCandidates(std::string_view bundle) {
  const std::optional<std::string> home = HomeDir();
  // With HOME=/home/u and bundle X.app the second candidate is /home/u/Applications/X.app. Neither
  // candidate is checked for existence here.
  const std::string user_apps = home ? *home + "/Applications" : std::string("Applications");
  return {ApplicationPath(bundle), user_apps + "/" + std::string(bundle)};
}

bool Exists(const std::string& path) { return InfoOf(path).Exists(); }

}  // namespace zc::util
