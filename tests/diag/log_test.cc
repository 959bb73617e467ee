/*
 * Checks how diagnostic entries reach the log file and how its tail is read back. The fixture
 * points HOME at a fresh temporary folder, and LogFile() spells out the expected place by hand, so
 * the path rule is itself under test. The writing tests go through Log() and then look at the raw
 * file and its modes; the ReadLogTail tests craft their own files and need no HOME. Where
 * something unsuitable sits at the log's place, the entry is lost or the read returns false.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "diag/diag.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::diag {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// The local wall clock as the C library formats it, to the minute.
std::string LocalMinute() {
  std::time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M", &tm);
  return buf;
}

class LogTest : public testing::Test {
 protected:
  LogTest() : home_env_("HOME", home_.path()) {}
  std::string LogFile() const { return home_ / "Library/Application Support/Zelvar/onboard.log"; }

  // Must stay ahead of home_env_: members are built in declaration order, and the second takes its
  // value from this folder's path.
  TempDir home_;
  ScopedEnv home_env_;
};

TEST_F(LogTest, PathSitsBesideTheDefaultStore) {
  auto p = LogPath();
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, LogFile());
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(LogPath());
}

TEST_F(LogTest, FirstEntryCreatesFolderAndFileThenLinesAreAppended) {
  // POSIX offsets count westwards, so JST-9 is nine hours ahead of UTC and its stamp ends in
  // +09:00, while NST3:30 is behind and ends in -03:30.
  struct Zone {
    const char* tz;
    std::string suffix;
  };
  // POSIX zone strings: no time-zone database needed.
  const Zone zones[] = {{"UTC0", "Z"}, {"JST-9", "+09:00"}, {"NST3:30", "-03:30"}};
  // A mask of 022 would leave default modes at 0755 and 0644, so the 0700 and 0600 checked at the
  // end show that the logger asks for the tighter modes itself.
  const mode_t old_mask = umask(022);
  for (const Zone& z : zones) {
    SCOPED_TRACE(z.tz);
    ScopedEnv tz("TZ", z.tz);
    // localtime_r need not look at TZ again by itself, so the zone is loaded here.
    tzset();
    // Taken on both sides of the writes, as the minute may turn in between.
    const std::string before = LocalMinute();
    Log("extension", "zelvar.mcpb not found next to binary");
    Log("onboard", "started (self=a@example.com,b@example.com)");
    const std::string after = LocalMinute();

    const std::string text = testutil::ReadFile(LogFile());
    std::vector<std::string_view> lines = util::Split(text, '\n');
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines.back(), "");  // ends with a line feed
    lines.pop_back();
    const std::string_view first = lines[lines.size() - 2];
    const std::string_view second = lines.back();
    for (std::string_view l : {first, second}) {
      SCOPED_TRACE(l);
      const std::string minute(l.substr(0, 16));
      EXPECT_TRUE(minute == before || minute == after);
      EXPECT_EQ(l.substr(16, 3).front(), ':');
      // Date and time fill characters 0 to 18, so the zone starts at 19: for JST-9 the eight
      // characters from there are "+09:00 [", for UTC0 the three are "Z [".
      EXPECT_EQ(l.substr(19, z.suffix.size() + 2), z.suffix + " [");
    }
    EXPECT_EQ(first.substr(19 + z.suffix.size()), " [extension] zelvar.mcpb not found next to binary");
    EXPECT_EQ(second.substr(19 + z.suffix.size()), " [onboard] started (self=a@example.com,b@example.com)");
  }
  umask(old_mask);
  tzset();
  // Three zones, two lines each, nothing lost or rewritten.
  EXPECT_EQ(util::Split(testutil::ReadFile(LogFile()), '\n').size(), 7u);

  struct stat st {};
  ASSERT_EQ(stat((home_ / "Library/Application Support/Zelvar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(LogFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, StoredTextIsValidUTF8) {
  // The byte 0xff occurs nowhere in UTF-8, so it is stored as U+FFFD, the three bytes ef bf bd.
  Log("collect", "bad \xff byte");
  const std::string text = testutil::ReadFile(LogFile());
  EXPECT_NE(text.find("[collect] bad \xef\xbf\xbd byte\n"), std::string::npos) << text;
}

TEST_F(LogTest, EntriesThatCannotBeWrittenAreLostQuietly) {
  {
    ScopedEnv no_home("HOME", std::nullopt);
    Log("onboard", "nowhere to go");
  }
  {
    // A pipe with no reader in the log's place: no waiting for one.
    TempDir other;
    ScopedEnv home("HOME", other.path());
    std::filesystem::create_directories(other / "Library/Application Support/Zelvar");
    ASSERT_EQ(mkfifo((other / "Library/Application Support/Zelvar/onboard.log").c_str(), 0644), 0);
    Log("onboard", "into a pipe");
  }
  // A plain file named Library makes it impossible to create the folders below it; the check shows
  // that it was neither replaced nor appended to.
  testutil::WriteFile(home_ / "Library", "a file where the folder should be");
  Log("onboard", "blocked");
  EXPECT_EQ(testutil::ReadFile(home_ / "Library"), "a file where the folder should be");
}

TEST_F(LogTest, ALinkAtTheLogsNameIsNotWrittenThrough) {
  std::filesystem::create_directories(std::filesystem::path(LogFile()).parent_path());
  testutil::WriteFile(home_ / "target", "kept\n");
  // The target exists and could be written, so an entry appended through the link would show up
  // after "kept".
  ASSERT_EQ(symlink((home_ / "target").c_str(), LogFile().c_str()), 0);
  Log("onboard", "started (self=me@example.com)");
  EXPECT_EQ(testutil::ReadFile(home_ / "target"), "kept\n");
  std::vector<std::string> got;
  EXPECT_FALSE(ReadLogTail(LogFile(), kLogTailLines, &got)) << "nor quoted";
}

TEST(ReadLogTailTest, LastLinesWithoutSurroundingWhiteSpace) {
  std::string forty_one;
  for (int i = 1; i <= 41; ++i) forty_one += "line " + std::to_string(i) + "\n";
  std::vector<std::string> last_forty;
  // Starts at 2: of 41 lines the tail of 40 loses the first.
  for (int i = 2; i <= 41; ++i) last_forty.push_back("line " + std::to_string(i));
  struct Case {
    std::string name, content;
    std::vector<std::string> want;
  };
  // Trimming works on the whole text, not line by line: "a" keeps its carriage return, while the
  // one after "b" goes with the trailing white space. A file with nothing left still gives one
  // empty line, not an empty list.
  const Case cases[] = {
      {"three lines", "a\nb\nc\n", {"a", "b", "c"}},
      {"forty-one lines", forty_one, last_forty},
      {"blank lines at the end are dropped, in the middle kept", "a\n\nb\n\n\n  \n", {"a", "", "b"}},
      {"white space at the start is dropped", "\n\n  a\nb", {"a", "b"}},
      {"empty file", "", {""}},
      {"only white space", " \n\t\n", {""}},
      {"carriage returns stay inside lines", "a\r\nb\r\n", {"a\r", "b"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(dir / "log", c.content);
    std::vector<std::string> got;
    ASSERT_TRUE(ReadLogTail(dir / "log", kLogTailLines, &got));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReadLogTailTest, UnreadableLogsAreReportedAsSuch) {
  TempDir dir;
  std::vector<std::string> got;
  EXPECT_FALSE(ReadLogTail(dir / "missing", kLogTailLines, &got));
  EXPECT_FALSE(ReadLogTail(dir.path(), kLogTailLines, &got));  // a folder in its place
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(ReadLogTail(dir / "fifo", kLogTailLines, &got));  // and no waiting for a writer
}

TEST(ReadLogTailTest, EnormousLogIsReadOnlyAtItsEnd) {
  TempDir dir;
  const std::string path = dir / "huge.log";
  // Eight gigabytes of hole, then the lines: reading it all would not fit.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const off_t hole = off_t{8} << 30;
  ASSERT_EQ(ftruncate(fd, hole), 0);
  std::string tail;
  for (int i = 1; i <= 60; ++i) tail += "2026-01-01T00:00:00Z [collect] entry " + std::to_string(i) + "\n";
  tail += "\n\n";
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), hole), static_cast<ssize_t>(tail.size()));
  close(fd);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> got;
  ASSERT_TRUE(ReadLogTail(path, kLogTailLines, &got));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
  ASSERT_EQ(got.size(), 40u);
  // Of 60 entries the last 40 are 21 to 60; the two blank lines after them are trimmed before
  // counting.
  EXPECT_EQ(got.front(), "2026-01-01T00:00:00Z [collect] entry 21");
  EXPECT_EQ(got.back(), "2026-01-01T00:00:00Z [collect] entry 60");
}

}  // namespace
}  // namespace zc::diag
