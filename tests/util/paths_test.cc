#include "util/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace zc::util {
namespace {

TEST(ApplicationsDirTest, FixedFolderUnlessTestsPointElsewhere) {
  {
    testutil::ScopedEnv unset("ZELVAR_TEST_APPLICATIONS_DIR", std::nullopt);
    EXPECT_EQ(ApplicationsDir(), "/Applications");
    EXPECT_EQ(ApplicationPath("Claude.app"), "/Applications/Claude.app");
  }
  {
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
  EXPECT_FALSE(Exists(dir / "dangling"));
  EXPECT_FALSE(Exists(dir / "nowhere"));
  EXPECT_FALSE(Exists(dir / "file/below-a-file"));
  EXPECT_FALSE(Exists(""));
}

}  // namespace
}  // namespace zc::util
