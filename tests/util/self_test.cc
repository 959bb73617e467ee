#include "util/self.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testutil/testutil.h"

namespace zc::util {
namespace {

// Puts the working directory and PATH back when the test ends, before its
// temporary folder goes.
class StartGuard {
 public:
  StartGuard() : cwd_(std::filesystem::current_path()) {
    if (const char* path = std::getenv("PATH")) path_ = path;
  }
  ~StartGuard() {
    std::error_code ec;
    std::filesystem::current_path(cwd_, ec);
    if (path_) {
      ::setenv("PATH", path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    RecordStart(nullptr);
  }
  StartGuard(const StartGuard&) = delete;
  StartGuard& operator=(const StartGuard&) = delete;

 private:
  std::filesystem::path cwd_;
  std::optional<std::string> path_;
};

// The path the schedule writes into its agent and the guided run prints: the
// one the program was started by, made absolute against the working
// directory of that moment, or found through PATH as the shell found it.
TEST(ExecutablePathTest, MadeAbsoluteFromHowTheProgramWasStarted) {
#if defined(__APPLE__)
  GTEST_SKIP() << "the system's own record of the executable decides there";
#endif
  testutil::TempDir tmp;
  StartGuard guard;
  ASSERT_EQ(::mkdir((tmp / "bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "empty").c_str(), 0755), 0);
  testutil::WriteScript(tmp / "bin/prog", "exit 0\n");
  testutil::WriteScript(tmp / "here", "exit 0\n");
  testutil::WriteFile(tmp / "bin/plain", "not executable\n");
  // An empty PATH entry stands for the working directory, as in the shell.
  ::setenv("PATH", (tmp / "empty" + "::" + tmp / "bin").c_str(), 1);
  std::filesystem::current_path(tmp.path());
  const std::string cwd = std::filesystem::current_path().string();

  struct Case {
    const char* argv0;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/opt/homebrew/bin/zelvar-collect", "/opt/homebrew/bin/zelvar-collect"},
      {"bin/prog", cwd + "/bin/prog"},
      {"./bin/prog", cwd + "/bin/prog"},
      {"././bin/prog", cwd + "/bin/prog"},
      {"prog", cwd + "/bin/prog"},
      {"here", cwd + "/here"},
      {"plain", std::nullopt},
      {"absent", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 != nullptr ? c.argv0 : "(null)");
    RecordStart(c.argv0);
    EXPECT_EQ(ExecutablePath(), c.want);
  }
}

}  // namespace
}  // namespace zc::util
