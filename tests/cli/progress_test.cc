#include "cli/progress.h"

#include <gtest/gtest.h>

namespace zc::cli {
namespace {

// The line of a run over a mail program's folders names the folder being
// read, escaped: a folder name is outside text.
TEST(FolderProgressTest, NamesTheFolderEscaped) {
  struct Case {
    int percent;
    int64_t rate;
    std::string folder, want;
  };
  const Case cases[] = {
      {0, -1, "imap.example.org/INBOX", "  \u2026500 new, 3 dup \u00b7 0% \u00b7 imap.example.org/INBOX"},
      {42, 1200, "srv/Sent", "  \u2026500 new, 3 dup \u00b7 42% \u00b7 1,200 msg/s \u00b7 srv/Sent"},
      {-1, -1, "srv/\x1b[2Jevil", "  \u2026500 new, 3 dup \u00b7 srv/\\x1b[2Jevil"},
      {-1, -1, "", "  \u2026500 new, 3 dup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(folderProgressText(500, 3, 0, c.percent, c.rate, c.folder), c.want);
  }
}

}  // namespace
}  // namespace zc::cli
