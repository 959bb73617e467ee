#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zc::store {
namespace {

// The marks of one folder's files are found by the path's prefix: only
// those below the folder, at any depth, of that source; a sibling whose
// name begins like the folder's is another folder.
TEST(MarksInTest, OnlyTheFolderBelowAndOnlyTheSource) {
  testutil::TempDir dir;
  auto st = Open(dir / "orvel.db");
  ASSERT_TRUE(st) << st.error().Message();
  const std::string box = "/m/V10/A/INBOX.mbox/U/Data/1/Messages";
  std::vector<Mark> marks;
  for (const std::string& p :
       {box + "/1.emlx", box + "/2.partial.emlx", box + "/sub/3.emlx", box + "0/4.emlx", box + "x/5.emlx",
        box + ".emlx", box, std::string("/m/V10/A/INBOX.mbox/U/Data/1/Messages\xff/6.emlx")}) {
    marks.push_back(Mark{p, 1, 2, 3, 4, -1, ""});
  }
  {
    auto tx = Tx::Begin(*st);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(WriteMarks(*tx, "applemail:a@x", marks));
    ASSERT_TRUE(WriteMarks(*tx, "applemail:b@x", {Mark{box + "/9.emlx", 1, 2, 3, 4, -1, ""}}));
    ASSERT_TRUE(tx->Commit());
  }
  for (const std::string& asked : {box, box + "/"}) {
    auto got = MarksIn(*st, "applemail:a@x", asked);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<std::string> paths;
    for (const Mark& m : *got) paths.push_back(m.Path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{box + "/1.emlx", box + "/2.partial.emlx", box + "/sub/3.emlx"}));
  }
}

}  // namespace
}  // namespace zc::store
