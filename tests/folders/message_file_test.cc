#include "folders/message_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "tbdrop/tree.h"
#include "testutil/testutil.h"

namespace zc::folders {
namespace {

// What reading one entry of a folder gives, by what stands at the name and
// whether links are followed.
TEST(ReadMessageTest, RegularFilesLinksAndWhatIsNoMessageFile) {
  testutil::TempDir d;
  const std::string message = "Subject: hi\n\nbody\n";
  testutil::WriteFile(d / "msg", message);
  std::filesystem::create_symlink(d / "msg", d / "link");
  std::filesystem::create_symlink(d / "gone", d / "dangling");
  ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(d / "dir");

  struct Case {
    std::string name;
    util::Links links;
    size_t cap;
    std::optional<std::string> bytes;  // nothing: an error that says no message file stands there
    bool whole = false;
  };
  const Case cases[] = {
      {"msg", util::Links::NoFollow, 1 << 20, message, true},
      {"msg", util::Links::Follow, 1 << 20, message, true},
      // Capped: what was read is the start, and not the whole file.
      {"msg", util::Links::NoFollow, 7, message.substr(0, 7), false},
      {"msg", util::Links::NoFollow, message.size(), message, true},
      {"link", util::Links::Follow, 1 << 20, message, true},
      {"link", util::Links::NoFollow, 1 << 20, std::nullopt},
      {"dangling", util::Links::Follow, 1 << 20, std::nullopt},
      {"gone", util::Links::Follow, 1 << 20, std::nullopt},
      // A pipe is never opened for reading: it would stall the run.
      {"pipe", util::Links::Follow, 1 << 20, std::nullopt},
      {"dir", util::Links::Follow, 1 << 20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.links == util::Links::Follow ? " followed" : " refused"));
    ErrorOr<MessageFile> got = ReadMessage(d / c.name, c.cap, c.links);
    if (!c.bytes) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(NotAMessageFile(got.error())) << got.error().Message();
      EXPECT_NE(got.error().Message().find(d / c.name), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Bytes, *c.bytes);
    EXPECT_EQ(got->Whole, c.whole);
    // The test processes run with no quiet period.
    EXPECT_TRUE(got->Settled);
  }
}

// A file this user may not read is a message that could not be read, not
// something to pass over.
TEST(ReadMessageTest, UnreadableFileIsAnError) {
  testutil::TempDir d;
  const std::string path = d / "msg";
  testutil::WriteFile(path, "Subject: hi\n\nbody\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  std::string why;
  const std::optional<std::string> seen = tbdrop::testtree::WherePermissionsBind(
      {d.path()},
      [&] {
        ErrorOr<MessageFile> got = ReadMessage(path, 1 << 20, util::Links::NoFollow);
        if (got) return std::string("read");
        return std::string(NotAMessageFile(got.error()) ? "no message file: " : "error: ") +
               got.error().Message();
      },
      &why);
  if (!seen && why.starts_with(tbdrop::testtree::kNobodyCannot)) GTEST_SKIP() << why;
  ASSERT_TRUE(seen) << why;
  EXPECT_EQ(*seen, "error: open " + path + ": Permission denied");
}

// Sets the quiet period for one test and puts the old value back.
class QuietGuard {
 public:
  explicit QuietGuard(const char* seconds) {
    if (const char* old = std::getenv(testutil::kQuietEnv)) old_ = old;
    setenv(testutil::kQuietEnv, seconds, 1);
  }
  ~QuietGuard() {
    if (old_) {
      setenv(testutil::kQuietEnv, old_->c_str(), 1);
    } else {
      unsetenv(testutil::kQuietEnv);
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SettledTest, SameStampAndQuietLongEnough) {
  const QuietGuard quiet("10");
  const int64_t now_ns = static_cast<int64_t>(std::time(nullptr)) * 1'000'000'000;
  auto stamp = [](int64_t mtime_ns, int64_t size = 100) {
    util::FileStamp s;
    s.Device = 1;
    s.Inode = 2;
    s.Size = size;
    s.MtimeNs = mtime_ns;
    s.CtimeNs = mtime_ns;
    return s;
  };
  const int64_t minute = 60'000'000'000;
  struct Case {
    const char* what;
    std::optional<util::FileStamp> before, after;
    bool want;
  };
  const Case cases[] = {
      {"untouched for a minute", stamp(now_ns - minute), stamp(now_ns - minute), true},
      {"written just now", stamp(now_ns), stamp(now_ns), false},
      {"grew while read", stamp(now_ns - minute), stamp(now_ns - minute, 200), false},
      {"no stamp before", std::nullopt, stamp(now_ns - minute), false},
      {"no stamp after", stamp(now_ns - minute), std::nullopt, false},
      // A clock set wrong when the file was copied says nothing of a writer.
      {"two hours ahead", stamp(now_ns + 120 * minute), stamp(now_ns + 120 * minute), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Settled(c.before, c.after), c.want);
  }
}

}  // namespace
}  // namespace zc::folders
