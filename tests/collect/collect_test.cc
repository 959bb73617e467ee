#include "collect/collect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zc::collect {
namespace {

// The column (in code points) at which `needle` starts in `line`.
size_t columnOf(const std::string& line, const std::string& needle) {
  const size_t at = line.find(needle);
  size_t col = 0;
  for (size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

// A "~" the shell did not expand stands for the home folder only where a
// shell would have expanded it: alone or before the first "/".
TEST(StorePathTest, LeadingTildeIsTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  const std::string old_home = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/zoe", 1);
  struct Case {
    std::string flag, want;
  };
  const Case cases[] = {
      {"~/test.db", "/home/zoe/test.db"},
      {"~/Mail/orvel.db", "/home/zoe/Mail/orvel.db"},
      {"~", "/home/zoe"},
      {"~zoe/x.db", "~zoe/x.db"},  // another user's home: left to the file system
      {"./~/x.db", "./~/x.db"},
      {"a/~/x.db", "a/~/x.db"},
      {"/tmp/~/x.db", "/tmp/~/x.db"},
      {"", "/home/zoe/Library/Application Support/Zelvar/orvel.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    auto got = StorePath(c.flag);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  ::unsetenv("HOME");
  auto no_home = StorePath("~/x.db");
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().Message(), "$HOME is not defined");
  EXPECT_EQ(StorePath("/abs/x.db").value_or(""), "/abs/x.db");
  if (saved != nullptr) ::setenv("HOME", old_home.c_str(), 1);
}

TEST(ReportLineTest, FolderPaddedToFortyCodePointsNeverCut) {
  EXPECT_EQ(FolderLine("✓", "imap.example.org/INBOX", "+3 messages"),
            "✓ imap.example.org/INBOX                   +3 messages");
  // Greek letters count as one column each.
  const std::string greek = FolderLine("·", "imap.example.org/Απεσταλμένα", "excluded (x)");
  EXPECT_EQ(columnOf(greek, "excluded"), 43u);
  const std::string longer(45, 'f');
  EXPECT_EQ(FolderLine("✗", longer, "open failed: e"), "✗ " + longer + " open failed: e");
  // A control character in a folder name never reaches the terminal raw.
  EXPECT_EQ(FolderLine("✓", "a\x1b[2Jb", "+0 messages").find('\x1b'), std::string::npos);
}

TEST(FolderLineTest, EachOutcomeOfAStore) {
  using State = tbdrop::StoreResult::State;
  EXPECT_EQ(FolderLine(tbdrop::StoreResult{"s/INBOX", State::Collected, 3, ""}),
            "✓ s/INBOX                                  +3 messages");
  EXPECT_EQ(FolderLine(tbdrop::StoreResult{"s/Trash", State::Excluded, 0, "why"}),
            "· s/Trash                                  excluded (why)");
  EXPECT_EQ(FolderLine(tbdrop::StoreResult{"s/Box", State::OpenFailed, 0, "open x: gone\x1b"}),
            "✗ s/Box                                    open failed: open x: gone\\x1b");
}

}  // namespace
}  // namespace zc::collect
