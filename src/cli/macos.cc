/*
 * Checks that a macOS tool can be run from PATH, and ends the command with a reason when it
 * cannot.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "util/files.h"

namespace zc::cli {

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry, as in "/bin::/opt", means the current directory.
    const std::string candidate = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + name;
    // Directories can pass the X_OK test too, hence the regular file check.
    if (util::InfoOf(candidate).IsRegular() && ::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

void requireMacOS(const std::string& what, const std::string& tool, const std::string& why) {
  if (!onPath(tool)) Fatal(what + " needs macOS: " + tool + " was not found, so " + why);
}

}  // namespace zc::cli
