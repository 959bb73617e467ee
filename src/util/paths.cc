#include "util/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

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

ErrorOr<void> MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + dir, errno));
  }
  return {};
}

}  // namespace zc::util
