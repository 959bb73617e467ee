/*
 * Checks where applications are looked for, which paths count as existing, and how MakeDirs builds
 * a chain of folders. ApplicationPath follows the environment as it is at the time of the call, so
 * one process can see several answers.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/testutil.h"
#include "util/files.h"

namespace zc::util {
namespace {

TEST(ApplicationsDirTest, FixedFolderUnlessTestsPointElsewhere) {
  {
    testutil::ScopedEnv unset("ZELVAR_TEST_APPLICATIONS_DIR", std::nullopt);
    EXPECT_EQ(ApplicationsDir(), "/Applications");
    EXPECT_EQ(ApplicationPath("Claude.app"), "/Applications/Claude.app");
  }
  {
    // An empty value counts as unset and falls back to the fixed folder.
    testutil::ScopedEnv empty("ZELVAR_TEST_APPLICATIONS_DIR", "");
    EXPECT_EQ(ApplicationPath("Claude.app"), "/Applications/Claude.app");
  }
  testutil::ScopedEnv set("ZELVAR_TEST_APPLICATIONS_DIR", "/tmp/apps");
  EXPECT_EQ(ApplicationPath("Thunderbird.app"), "/tmp/apps/Thunderbird.app");
}

TEST(ExistsTest, FollowsLinksAndCountsAnyEntryKind) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "file", "x");
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "good-link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_TRUE(Exists(dir / "file"));
  EXPECT_TRUE(Exists(dir / "good-link"));
  // The link itself is there, but the answer is about what it leads to.
  EXPECT_FALSE(Exists(dir / "dangling"));
  EXPECT_FALSE(Exists(dir / "nowhere"));
  EXPECT_FALSE(Exists(dir / "file/below-a-file"));
  EXPECT_FALSE(Exists(""));
}

TEST(MakeDirsTest, CreatesMissingParentsWithTheModeAndRefusesAFileInTheWay) {
  testutil::TempDir dir;
  // 022 takes nothing away from 0755, so the expected mode does not depend on the umask of the
  // test run. The old one is restored before the first assertion, which could leave the test
  // early.
  const mode_t old_mask = umask(022);
  auto made = MakeDirs(dir / "a/b/c", 0755);
  umask(old_mask);
  ASSERT_TRUE(made) << made.error().Message();
  for (const char* sub : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(stat((dir / sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_TRUE(MakeDirs(dir / "a/b", 0755));  // already there

  testutil::WriteFile(dir / "file", "x");
  auto blocked = MakeDirs(dir / "file/sub", 0755);
  ASSERT_FALSE(blocked);
  // Searching back from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(blocked.error().Message().rfind("mkdir " + (dir / "file") + ": ", 0), 0u)
      << blocked.error().Message();
}

}  // namespace
}  // namespace zc::util
