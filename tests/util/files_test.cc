#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "testutil/testutil.h"
#include "util/stream.h"

namespace zc::util {
namespace {

TEST(PathTest, BaseNameAndExtension) {
  struct Case {
    std::string_view path, base, ext;
  };
  const Case cases[] = {
      {"/tmp/Takeout.ZIP", "Takeout.ZIP", ".ZIP"},
      {"mail.tar.gz", "mail.tar.gz", ".gz"},
      {"dir/sub/", "sub", ""},
      {"export", "export", ""},
      {"/", "/", ""},
      {"//", "/", ""},
      {"", ".", "."},
      {"a/.mbox", ".mbox", ".mbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BaseName(c.path), c.base);
    EXPECT_EQ(Extension(BaseName(c.path)), c.ext);
  }
}

TEST(MakeDirsTest, CreatesMissingParentsOnceAndRefusesFiles) {
  testutil::TempDir tmp;
  const mode_t mask = [] {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }();
  ASSERT_TRUE(MakeDirs(tmp / "a/b/c", 0750));
  for (const char* dir : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(dir);
    struct stat st {};
    ASSERT_EQ(stat((tmp / dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  }
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c")) << "a folder that is there is fine";
  EXPECT_TRUE(MakeDirs(""));

  testutil::WriteFile(tmp / "file", "x");
  auto over_file = MakeDirs(tmp / "file/sub");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().Message(), "mkdir " + (tmp / "file") + ": Not a directory");
  EXPECT_TRUE(Is(over_file.error(), std::errc::not_a_directory));
}

TEST(ReadFileTest, WholeContentOrTheStepThatFailed) {
  testutil::TempDir tmp;
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  testutil::WriteFile(tmp / "big", big);
  testutil::WriteFile(tmp / "empty", "");
  EXPECT_EQ(ReadFile(tmp / "big").value(), big);
  EXPECT_EQ(ReadFile(tmp / "empty").value(), "");

  auto missing = ReadFile(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "missing") + ": No such file or directory");
  auto folder = ReadFile(tmp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + tmp.path() + ": Is a directory");
}

TEST(FdTest, ClosesOnceWhenItGoesAwayOrIsMoved) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "f", "abc");
  int raw = -1;
  {
    auto fd = OpenForReading(tmp / "f");
    ASSERT_TRUE(fd);
    raw = fd->get();
    Fd moved = std::move(*fd);
    EXPECT_FALSE(*fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(fcntl(raw, F_GETFD), -1) << "closed with its owner";
  EXPECT_EQ(errno, EBADF);

  auto fd = OpenForReading(tmp / "f");
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fd->Close());
  EXPECT_FALSE(*fd);
  EXPECT_TRUE(fd->Close()) << "closing twice does nothing";
}

TEST(ByteSourceTest, FilesAndMemoryReadTheSameBytes) {
  testutil::TempDir tmp;
  const std::string data("From a\nline\n\xff\0end", 17);
  testutil::WriteFile(tmp / "f", data);
  auto file = OpenFileSource(tmp / "f");
  ASSERT_TRUE(file);
  StringSource mem(data);
  for (ByteSource* src : {file->get(), static_cast<ByteSource*>(&mem)}) {
    std::string got;
    char buf[5];
    for (;;) {
      auto n = src->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, data);
  }
  auto missing = OpenFileSource(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace zc::util
