#include "applemail/emlx.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mail/parse.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::applemail {
namespace {

// Every sample of the fixture folder against what Python's email and
// plistlib make of it (expected.tsv): the message in the byte-count slice
// (the whole message where the count is wrong, and then a note), the flags
// in the tail, or no frame at all.
TEST(Emlx, FramesAgreeWithPythonReaders) {
  std::istringstream rows(testutil::ReadFile(testutil::Fixture("applemail/expected.tsv")));
  std::string row;
  int seen = 0;
  while (std::getline(rows, row)) {
    std::vector<std::string> f;
    for (std::string_view v : util::Split(row, '\t')) f.emplace_back(v);
    SCOPED_TRACE(f[0]);
    const std::string file = testutil::ReadFile(testutil::Fixture("applemail/" + f[0]));
    auto frame = ParseEmlx(file);
    ++seen;
    if (f[1] == "error") {
      EXPECT_FALSE(frame);
      continue;
    }
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(std::to_string(frame->Flags), f[4]);
    auto p = mail::Parse(std::string_view(file).substr(frame->Offset, frame->Length));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Subject, f[2]);
    EXPECT_EQ(p->From, f[3]);
    std::string names;
    for (const std::string& n : p->AttachmentNames) names += (names.empty() ? "" : ";") + n;
    EXPECT_EQ(names, f[5]);
    EXPECT_EQ(std::to_string(frame->Length), f[6]);
    const bool wrong_count = f[0] == "pastend.emlx" || f[0] == "shortcount.emlx";
    EXPECT_EQ(frame->Note.empty(), !wrong_count) << frame->Note;
  }
  EXPECT_EQ(seen, 10);
}

TEST(Emlx, DamageIsNamed) {
  const struct {
    std::string file, error;
  } cases[] = {
      {"", "empty file"},
      {"12", "first line is not a byte count"},
      {"   \nFrom: a\n", "first line is not a byte count"},
      {"-3\nabc", "first line is not a byte count"},
      {"3 4\nabc", "first line is not a byte count"},
      {std::string(80, '1') + "\nx", "first line is not a byte count"},
      {"99999999999999999999999\nx", "first line is not a byte count"},
      {"67108865\nabc", "byte count 67108865 is over 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 20));
    auto frame = ParseEmlx(c.file);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().Message(), c.error);
  }
}

// A wrong byte count keeps the message it can: up to the property list, or
// to the end of the file, and says what was wrong.
TEST(Emlx, WrongCountsKeepTheMessage) {
  const std::string plist =
      "<?xml version=\"1.0\"?>\n<plist><dict><key>flags</key><integer>1</integer></dict></plist>\n";
  const struct {
    std::string file;
    size_t length;
    uint64_t flags;
    std::string note;
  } cases[] = {
      // Exactly the file's length, no list: the message stands with flags 0.
      {"3\t\r\nabc", 3, 0, ""},
      {"3\nabc\n\n" + plist, 3, 1, ""},
      {"10\nabc", 3, 0, "byte count 10 runs past the end of the file (3 bytes read)"},
      {"2\nabc\n" + plist, 4, 1, "byte count 2 ends inside the message (4 bytes read)"},
      // A body that quotes a property list: the last one is the file's own.
      {"1\nab<?xml x?>c\n" + plist, 13, 1, "byte count 1 ends inside the message (13 bytes read)"},
      {"2\nabcdef", 6, 0, "byte count 2 ends inside the message (6 bytes read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 20));
    auto frame = ParseEmlx(c.file);
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(frame->Length, c.length);
    EXPECT_EQ(frame->Flags, c.flags);
    EXPECT_EQ(frame->Note, c.note);
  }
}

TEST(Emlx, FlagsOnlyFromAPlainInteger) {
  const struct {
    std::string plist;
    uint64_t flags;
  } cases[] = {
      {"<dict><key>flags</key>\n\t<integer>8590195713</integer></dict>", 8590195713u},
      {"<dict><key>flags</key><integer> 2 </integer></dict>", 2},
      {"<dict><key>flags</key><string>2</string></dict>", 0},
      {"<dict><key>flags</key><integer>-2</integer></dict>", 0},
      {"<dict><key>flags</key><integer>2", 0},
      {"<dict><key>color</key><integer>2</integer></dict>", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plist);
    EXPECT_EQ(PlistFlags(c.plist), c.flags);
  }
}

}  // namespace
}  // namespace zc::applemail
