/*
 * Makes drops from temporary files and zip fixtures and checks what they hold: the hash of the
 * whole container, the named streams and the references built from both. A plain file gives one
 * stream with an empty name, while an archive gives one for each .mbox entry. The text of a stream
 * is checked through readAll, which opens the stream and reads it until it ends or fails. Faults
 * are therefore looked for at three points: opening the drop, opening a stream and reading it.
 */
#include "mbox/drop.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mbox/read_all.h"
#include "mbox/scanner.h"
#include "testutil/testutil.h"
#include "util/sha256.h"

namespace zc::mbox {
namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(OpenDropTest, PlainFilesAreOneUnnamedStream) {
  testutil::TempDir dir;
  // A ".zip" in the middle of a name does not make an archive, and a file with another extension,
  // or none, is still read as plain text.
  for (const char* name : {"mail.MBOX", "mail.txt", "export", "mail.zip.mbox"}) {
    SCOPED_TRACE(name);
    testutil::WriteFile(dir / name, "From a\nX\n");
    auto d = OpenDrop(dir / name);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Path, dir / name);
    EXPECT_EQ(d->ContainerHash, util::HashFile(dir / name).value());
    ASSERT_EQ(d->Streams.size(), 1u);
    EXPECT_EQ(d->Streams[0].Name, "");
    EXPECT_EQ(readAll(d->Streams[0]), "From a\nX\n");
    EXPECT_EQ(readAll(d->Streams[0]), "From a\nX\n") << "opening again starts over";
  }
  testutil::WriteFile(dir / "empty.mbox", "");
  auto empty = OpenDrop(dir / "empty.mbox");
  ASSERT_TRUE(empty);
  // A zero-byte file still gives one stream, whereas an archive without an .mbox entry is an
  // error.
  EXPECT_EQ(empty->ContainerHash, kEmptySha256);
  EXPECT_EQ(empty->Streams.size(), 1u);
}

TEST(OpenDropTest, TakeoutEntriesInArchiveOrderNamedAsStored) {
  testutil::TempDir dir;
  // The extension is compared in any letter case.
  testutil::WriteFile(dir / "Takeout.Zip", testutil::ReadFile(testutil::Fixture("zip/takeout.zip")));
  auto d = OpenDrop(dir / "Takeout.Zip");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ContainerHash, util::HashFile(testutil::Fixture("zip/takeout.zip")).value());
  std::vector<std::string> names;
  for (const Stream& s : d->Streams) names.push_back(s.Name);
  // An entry named just ".mbox" counts too, and the folders stay part of the name.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Takeout/Mail/All mail.mbox", "Takeout/Mail/Other.MBOX", ".mbox"}));
  // Deflated and stored entries both decompress as they are read.
  std::string all = readAll(d->Streams[0]);
  EXPECT_EQ(all.substr(0, 5), "From ");
  EXPECT_NE(all.find("Hello from all, message 3."), std::string::npos);
  EXPECT_NE(readAll(d->Streams[1]).find("Hello from other, message 2."), std::string::npos);
  EXPECT_EQ(readAll(d->Streams[0]), all) << "opening again starts over";

  auto cp437 = OpenDrop(testutil::Fixture("zip/cp437-name.zip"));
  ASSERT_TRUE(cp437);
  ASSERT_EQ(cp437->Streams.size(), 1u);
  // Name keeps the raw byte 0x94; the replacement is made only when RawRef builds the reference.
  EXPECT_EQ(cp437->Streams[0].Name, "Mail/Bo\x94te.mbox");
  // The stored reference is valid UTF-8: the byte that is not becomes U+FFFD.
  EXPECT_EQ(cp437->RawRef(cp437->Streams[0].Name, 7), cp437->ContainerHash + "#Mail/Bo\uFFFDte.mbox#7");
}

TEST(OpenDropTest, ArchivesThatCannotServe) {
  struct Case {
    const char* fixture;
    std::string want;  // the error, with %s standing for the path
  };
  const Case cases[] = {
      {"zip/not-a-zip.zip", "%s is not a zip archive"},
      {"zip/truncated.zip", "%s is not a zip archive"},
      {"zip/empty.zip", "no .mbox entries inside %s"},
      {"zip/folders-only.zip", "no .mbox entries inside %s"},
      {"zip/no-mbox.zip", "no .mbox entries inside %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path = testutil::Fixture(c.fixture);
    auto d = OpenDrop(path);
    ASSERT_FALSE(d);
    std::string want = c.want;
    // The 2 is the length of "%s": the path takes its place, so the whole message is compared.
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(OpenDropTest, DamagedEntriesFailWhenOpenedOrRead) {
  // One entry that cannot be decompressed does not spoil the drop: OpenDrop succeeds, the error
  // waits for Open, and the other entry still reads.
  auto d = OpenDrop(testutil::Fixture("zip/unsupported-method.zip"));
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Streams.size(), 2u);
  auto first = d->Streams[0].Open();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Compression method not supported");
  EXPECT_NE(readAll(d->Streams[1]).find("second message 2"), std::string::npos);

  auto crc = OpenDrop(testutil::Fixture("zip/crc-damaged.zip"));
  ASSERT_TRUE(crc);
  std::string err;
  // readAll returns what it got before the failure and puts the message in err, so both can be
  // checked.
  std::string data = readAll(crc->Streams[0], &err);
  EXPECT_EQ(err, "CRC error");
  // Every byte is delivered before the mismatch is reported.
  EXPECT_NE(data.find("Jello from crc, message 3."), std::string::npos);
}

TEST(RawRefTest, HashNameOffset) {
  Drop d;
  d.ContainerHash = std::string(64, 'a');
  EXPECT_EQ(d.RawRef("", 1024), std::string(64, 'a') + "#1024");
  EXPECT_EQ(d.RawRef("Mail/Inbox.mbox", 0), std::string(64, 'a') + "#Mail/Inbox.mbox#0");
  // A "#" inside the name is not escaped, and the offset is above 2^32, so it must not pass
  // through a 32-bit integer.
  EXPECT_EQ(d.RawRef("a#b c/d.mbox", 5'000'000'000), std::string(64, 'a') + "#a#b c/d.mbox#5000000000");
}

}  // namespace
}  // namespace zc::mbox
