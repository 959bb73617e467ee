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

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace zc::util
