/*
 * Exercises the file helpers on the real file system: splitting paths, finding what a name stands
 * for, opening, reading, writing, replacing, making folders and streaming bytes. Each test that
 * touches the disk builds its own tree in a testutil::TempDir, so no files pass from one test to
 * the next. Failures come back as values, and the tests check either their std::errc cause or
 * their message, which starts with the step that failed and the path or label given. The umask
 * belongs to the whole process, so the tests that change it also set it back.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/testutil.h"
#include "util/stream.h"

namespace zc::util {
namespace {

TEST(PathTest, BaseNameAndExtension) {
  struct Case {
    std::string_view path, base, ext;
  };
  // Trailing slashes are dropped before the last part is taken, so "dir/sub/" gives "sub", while
  // slashes alone give "/" and an empty path gives ".". The extension runs from the last dot of
  // that result, which is why the empty path ends up with "." and ".mbox" is all extension.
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
  // A name directly under the root keeps the root slash as its folder, and a name without any
  // slash gets ".".
  const std::pair<std::string_view, std::string_view> dirs[] = {
      {"/Applications/zelvar-collect", "/Applications"},
      {"/zelvar-collect", "/"},
      {"zelvar-collect", "."},
      {"a/b/c", "a/b"}};
  for (const auto& [path, dir] : dirs) EXPECT_EQ(DirName(path), dir) << path;
}

TEST(InfoTest, KindSizeAndIdentityWithAndWithoutFollowingLinks) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "file", "12345");
  // A hard link is a second name for the same inode, so SameFile has to hold although the paths
  // differ.
  ASSERT_EQ(::link((tmp / "file").c_str(), (tmp / "hard").c_str()), 0);
  ASSERT_EQ(::symlink("file", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  const FileInfo file = InfoOf(tmp / "file");
  EXPECT_EQ(file.Kind, FileKind::Regular);
  EXPECT_EQ(file.Size, 5);
  EXPECT_TRUE(file.SameFile(InfoOf(tmp / "hard")));
  EXPECT_TRUE(file.SameFile(InfoOf(tmp / "link")));
  // Not followed, the link is an entry of its own: neither a regular file nor a folder, and not
  // the same file as its target.
  EXPECT_EQ(InfoOf(tmp / "link", Links::NoFollow).Kind, FileKind::Other);
  EXPECT_FALSE(file.SameFile(InfoOf(tmp / "link", Links::NoFollow)));
  EXPECT_EQ(InfoOf(tmp.path()).Kind, FileKind::Directory);
  EXPECT_EQ(InfoOf(tmp / "fifo").Kind, FileKind::Other);

  // Following a link that leads nowhere reports the absent target, not the link that is there.
  const FileInfo dangling = InfoOf(tmp / "dangling");
  EXPECT_FALSE(dangling.Exists());
  EXPECT_EQ(dangling.Errno, ENOENT);
  EXPECT_FALSE(dangling.SameFile(InfoOf(tmp / "missing"))) << "two absent names are no one file";
  // The path goes through a plain file, which the system reports as ENOTDIR and not as ENOENT.
  EXPECT_EQ(InfoOf(tmp / "file/sub").Errno, ENOTDIR);
}

TEST(OpenRegularTest, KeepsOnlyRegularFilesAndNeverWaitsOnAPipe) {
  testutil::TempDir tmp;
  testutil::WriteFile(tmp / "file", "From a\n");
  ASSERT_EQ(::symlink("file", (tmp / "link").c_str()), 0);
  // No writer ever opens it: a blocking open would wait forever.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  FileInfo info;
  auto fd = OpenRegularAt(AT_FDCWD, tmp / "link", Links::Follow, &info);
  ASSERT_TRUE(fd) << fd.error().Message();
  // The size is that of the file behind the link: six characters and a newline make 7. The link's
  // own size would be 4, the length of the text "file".
  EXPECT_EQ(info.Size, 7);
  char buf[16];
  // The buffer has room for 16 bytes, so the file ends first; ReadFull then gives the count it got
  // instead of an error.
  EXPECT_EQ(ReadFull(*fd, buf, sizeof buf, "link").value(), 7u);
  EXPECT_EQ(std::string_view(buf, 7), "From a\n");

  // Relative to an open folder, as discovery opens the entries it lists.
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(OpenRegularAt(dir.get(), "file"));

  struct Case {
    std::string name;
    Links links;
    std::errc cause;
  };
  // The pipe and the folder do exist and are refused for their kind, hence invalid_argument. The
  // unfollowed link gives ELOOP, the error open has for a link under O_NOFOLLOW.
  const Case refused[] = {
      {"fifo", Links::Follow, std::errc::invalid_argument},
      {".", Links::Follow, std::errc::invalid_argument},
      {"link", Links::NoFollow, std::errc::too_many_symbolic_link_levels},
      {"missing", Links::Follow, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = OpenRegularAt(dir.get(), c.name, c.links);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), c.cause)) << r.error().Message();
    // The message carries the name as it was passed, relative to the open folder.
    EXPECT_TRUE(r.error().Message().starts_with("open " + c.name + ": ")) << r.error().Message();
  }
}

TEST(WriteAllTest, WritesEveryByteOrNamesThePath) {
  testutil::TempDir tmp;
  // More than a pipe holds at once, so the bytes go in several writes.
  std::string big(1 << 20, 'x');
  // With x alone, chunks written in the wrong order would go unnoticed. Marks 4093 bytes apart
  // fall at shifting offsets within 4096-byte blocks (0, 4093, then 4090 in the next block), so
  // the comparison sees such a swap.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  {
    Fd out(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    ASSERT_TRUE(WriteAll(out.get(), big, "out"));
  }
  EXPECT_EQ(ReadFile(tmp / "out").value(), big);

  // Writing to a descriptor opened only for reading fails with EBADF, which gives a sure write
  // error. The last argument of WriteAll is just a label for the message and need not be a path.
  Fd in(::open((tmp / "out").c_str(), O_RDONLY | O_CLOEXEC));
  auto r = WriteAll(in.get(), "x", "the report");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write the report: Bad file descriptor");
}

// What stood at the name is replaced, never written through, and the new
// file has the mode asked for whatever the umask; nothing is left beside it.
TEST(ReplaceFileTest, PutsTheWholeFileInPlaceOfWhateverStoodThere) {
  testutil::TempDir dir;
  const std::string target = dir / "target";
  testutil::WriteFile(target, "kept");
  struct Case {
    const char* name;
    std::string before;  // "link", "file", "fifo" or "" for nothing
    mode_t mode;
  };
  const Case cases[] = {
      {"new", "", 0644}, {"older file", "file", 0600}, {"link", "link", 0644}, {"pipe", "fifo", 0600}};
  // Under this umask a file simply created with 0644 would end as 0600 (0644 & ~077), so the cases
  // that ask for 0644 show that the mode is not left to the umask.
  const mode_t old_umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the name first makes each case start from what its before field says, not from the
    // result of the previous case.
    const std::string path = dir / "out";
    ::unlink(path.c_str());
    // Were the old file overwritten in place without being cut, its tail would still follow the 8
    // new bytes.
    if (c.before == "file") testutil::WriteFile(path, "an older, longer text");
    if (c.before == "link") {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    if (c.before == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    ASSERT_TRUE(ReplaceFile(path, "new text", c.mode));
    struct stat st {};
    // lstat looks at the name itself; stat would follow a link left in place and wrongly find a
    // regular file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(testutil::ReadFile(path), "new text");
    EXPECT_EQ(testutil::ReadFile(target), "kept");
  }
  ::umask(old_umask);
  auto missing = ReplaceFile(dir / "no/such/folder/out", "x", 0644);
  ASSERT_FALSE(missing);
  // The message names the path the caller asked for, not a temporary one.
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "no/such/folder/out") + ": No such file or directory");
  EXPECT_TRUE(Is(missing.error(), std::errc::no_such_file_or_directory));
  // A file cannot be renamed over a folder, so this failure comes only at the rename.
  auto over_folder = ReplaceFile(dir.path(), "x", 0644);
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error().Message().starts_with("rename " + dir.path() + ": "));
  // Only the files the cases made are left: no temporary file beside them.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // A directory iterator gives names in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out", "target"}));
}

TEST(MakeDirsTest, CreatesMissingParentsOnceAndRefusesFiles) {
  testutil::TempDir tmp;
  // The umask can be read only by setting it, so it goes to 0 for a moment and straight back.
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
    // Parents get the same mode as the last folder, less the umask: 022 leaves 0750 as it is, 077
    // leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  }
  EXPECT_TRUE(MakeDirs(tmp / "a/b/c")) << "a folder that is there is fine";
  EXPECT_TRUE(MakeDirs(""));

  testutil::WriteFile(tmp / "file", "x");
  auto over_file = MakeDirs(tmp / "file/sub");
  ASSERT_FALSE(over_file);
  // The message names the part that stands in the way, not the whole path asked for.
  EXPECT_EQ(over_file.error().Message(), "mkdir " + (tmp / "file") + ": Not a directory");
  EXPECT_TRUE(Is(over_file.error(), std::errc::not_a_directory));
}

TEST(ReadFileTest, WholeContentOrTheStepThatFailed) {
  testutil::TempDir tmp;
  std::string big(200'000, '\0');
  // The pattern repeats every 251 bytes, so it does not line up with power-of-two blocks. It also
  // contains zero bytes, which must not end the content early.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  testutil::WriteFile(tmp / "big", big);
  testutil::WriteFile(tmp / "empty", "");
  EXPECT_EQ(ReadFile(tmp / "big").value(), big);
  EXPECT_EQ(ReadFile(tmp / "empty").value(), "");

  auto missing = ReadFile(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (tmp / "missing") + ": No such file or directory");
  // A folder can be opened for reading; only the read fails, so the message says "read" and not
  // "open".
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
    // The bare number outlives its owner here, so that F_GETFD can ask the system whether the
    // descriptor is still open.
    raw = fd->get();
    Fd moved = std::move(*fd);
    // The source of a move is left empty, so just one owner remains to close the descriptor.
    EXPECT_FALSE(*fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
  }
  // This holds only while nothing opens another descriptor in between, since the system reuses the
  // lowest free number.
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
  // The length is given because the zero byte inside would otherwise end the string after 13
  // bytes.
  const std::string data("From a\nline\n\xff\0end", 17);
  testutil::WriteFile(tmp / "f", data);
  auto file = OpenFileSource(tmp / "f");
  ASSERT_TRUE(file);
  StringSource mem(data);
  for (ByteSource* src : {file->get(), static_cast<ByteSource*>(&mem)}) {
    std::string got;
    // A buffer smaller than the data forces at least four reads for the 17 bytes. A short read is
    // no sign of the end; only a count of 0 is.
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
