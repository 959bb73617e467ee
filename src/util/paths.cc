#include "util/paths.h"

#include <sys/stat.h>

#include <cstdlib>

namespace zc::util {

std::string ApplicationsDir() {
  const char* dir = std::getenv("ZELVAR_TEST_APPLICATIONS_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/Applications";
}

std::string ApplicationPath(std::string_view bundle) { return ApplicationsDir() + "/" + std::string(bundle); }

std::vector<std::string> ApplicationCandidates(std::string_view bundle) {
  const char* home = std::getenv("HOME");
  const std::string user_apps =
      home != nullptr && *home != '\0' ? std::string(home) + "/Applications" : std::string("Applications");
  return {ApplicationPath(bundle), user_apps + "/" + std::string(bundle)};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace zc::util
