/*
 * Lists real folders and checks the order and kind of their entries, then opens subfolders
 * relative to an open one, and finally joins folder and entry names. The names helper picks either
 * the folders or the rest out of a listing and keeps their order, so one comparison covers both
 * sorting and kind.
 */
#include "util/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc::util {
namespace {

std::vector<std::string> names(const std::vector<Entry>& entries, bool dirs) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.is_dir == dirs) out.push_back(e.name);
  }
  return out;
}

TEST(ListingTest, SortedByBytesAndLinksAreNeverFolders) {
  testutil::TempDir tmp;
  std::filesystem::create_directories(tmp / "top/sub");
  testutil::WriteFile(tmp / "top/b", "");
  testutil::WriteFile(tmp / "top/B", "");
  testutil::WriteFile(tmp / "top/\xC3\xA9", "");  // é sorts after every ASCII name
  testutil::WriteFile(tmp / "top/sub/inner", "");
  ASSERT_EQ(::symlink("sub", (tmp / "top/a-link-to-sub").c_str()), 0);
  ASSERT_EQ(::symlink("..", (tmp / "top/up").c_str()), 0);

  const std::optional<std::vector<Entry>> entries = ListDir(tmp / "top");
  ASSERT_TRUE(entries);
  EXPECT_EQ(names(*entries, /*dirs=*/true), (std::vector<std::string>{"sub"}));
  // In byte order B (0x42) comes before a (0x61). Both links belong to this group although each
  // leads to a folder.
  EXPECT_EQ(names(*entries, /*dirs=*/false),
            (std::vector<std::string>{"B", "a-link-to-sub", "b", "up", "\xC3\xA9"}));

  EXPECT_FALSE(ListDir(tmp / "missing"));
  // A plain file gives no listing at all, just as a missing name does.
  EXPECT_FALSE(ListDir(tmp / "top/b"));

  // Opening an entry as a folder never goes through a link, so a link back
  // up the tree cannot make a walk go round.
  DirHandle top(opendir((tmp / "top").c_str()));
  ASSERT_TRUE(top);
  EXPECT_TRUE(OpenDirAt(dirfd(top.get()), "sub"));
  EXPECT_FALSE(OpenDirAt(dirfd(top.get()), "a-link-to-sub"));
  EXPECT_FALSE(OpenDirAt(dirfd(top.get()), "up"));
  EXPECT_FALSE(OpenDirAt(dirfd(top.get()), "b"));
  DirHandle sub = OpenDirAt(dirfd(top.get()), "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(ReadEntries(sub.get()), false), (std::vector<std::string>{"inner"}));
}

TEST(ListingTest, JoinPath) {
  struct Case {
    std::string dir, name, want;
  };
  // A slash is added only where dir does not already end in one. An empty dir adds none, since
  // "/b" would start at the root.
  const Case cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/", "b", "/b"},
      {"", "b", "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir;
}

}  // namespace
}  // namespace zc::util
