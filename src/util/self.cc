#include "util/self.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "util/files.h"
#include "util/text.h"

namespace zc::util {

namespace {

struct StartInfo {
  std::string argv0;
  std::string cwd;
};

StartInfo& startInfo() {
  static StartInfo info;
  return info;
}

// The program file a bare command name was found as, searching PATH the
// way the shell that started us did.
std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (std::string_view dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

void RecordStart(const char* argv0) {
  StartInfo& info = startInfo();
  info.argv0 = argv0 != nullptr ? argv0 : "";
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) info.cwd = buf;
}

std::optional<std::string> ExecutablePath() {
  const StartInfo& info = startInfo();
  // The path the user ran, made absolute: through a link it names the link
  // (Homebrew's bin/ or opt/ link), which outlives the versioned file behind
  // it.
  std::string ran = info.argv0;
  if (!ran.empty() && ran.find('/') == std::string::npos) ran = lookPath(ran);
  if (!ran.empty() && ran[0] != '/') {
    if (info.cwd.empty()) {
      ran.clear();
    } else {
      while (HasPrefix(ran, "./")) ran.erase(0, 2);
      ran = info.cwd + (info.cwd.back() == '/' ? "" : "/") + ran;
    }
  }
#if defined(__APPLE__)
  // The path the program was executed by, as the system recorded it; the
  // one the user ran when both name this program.
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    const std::string exe = buf;
    if (ran.empty() || !InfoOf(ran).SameFile(InfoOf(exe))) return exe;
  }
#endif
  if (ran.empty()) return std::nullopt;
  return ran;
}

}  // namespace zc::util
