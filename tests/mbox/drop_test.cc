#include "mbox/drop.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mbox/read_all.h"
#include "mbox/scanner.h"
#include "testutil/testutil.h"

namespace zc::mbox {
namespace {

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashFileTest, APrefixIsHashedInTheSamePass) {
  testutil::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testutil::WriteFile(dir / "big", big);
  const std::string whole = "1a235f38a870bf33399da1c33073106be96684f2efa7d4da726c243d7db15584";
  // Digests of the first bytes from Python's hashlib; a prefix longer than
  // the file has none.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, kEmptySha256},
      {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {262144, "3aff5b403e1347ae7ea2d929cc568a7a795eb7491681f429c2e2f1ef3e5b544d"},
      {262145, "51f54521b6ea8c4b9685332a72d50268b0a157221377d13d691c2ae78b935552"},
      {1000000, "9dc62a08a6178d7006888aae942b6195588c17e46e723b37babbea036a51d731"},
      {static_cast<int64_t>(big.size()), whole},
      {static_cast<int64_t>(big.size()) + 1, ""},
      {-1, ""},
  };
  for (const auto& [prefix, want] : cases) {
    SCOPED_TRACE(prefix);
    std::string got = "stale";
    EXPECT_EQ(HashFile(dir / "big", prefix, &got).value(), whole);
    EXPECT_EQ(got, want);
  }
}

TEST(HashFileTest, HashesBytesNotNames) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "empty", "");
  testutil::WriteFile(dir / "abc", "abc");
  testutil::WriteFile(dir / "abc copy", "abc");
  testutil::WriteFile(dir / "abd", "abd");
  // Larger than one read block, so the blocks must be chained in order.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testutil::WriteFile(dir / "big", big);

  EXPECT_EQ(HashFile(dir / "empty").value(), kEmptySha256);
  EXPECT_EQ(HashFile(dir / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashFile(dir / "abc copy").value(), HashFile(dir / "abc").value());
  EXPECT_NE(HashFile(dir / "abd").value(), HashFile(dir / "abc").value());
  EXPECT_EQ(HashFile(dir / "big").value(),  // from Python's hashlib
            "1a235f38a870bf33399da1c33073106be96684f2efa7d4da726c243d7db15584");

  auto missing = HashFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir / "missing") + ": No such file or directory");
  auto folder = HashFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.path() + ": Is a directory");
}

TEST(OpenDropTest, PlainFilesAreOneUnnamedStream) {
  testutil::TempDir dir;
  for (const char* name : {"mail.MBOX", "mail.txt", "export", "mail.zip.mbox"}) {
    SCOPED_TRACE(name);
    testutil::WriteFile(dir / name, "From a\nX\n");
    auto d = OpenDrop(dir / name);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Path, dir / name);
    EXPECT_EQ(d->ContainerHash, HashFile(dir / name).value());
    ASSERT_EQ(d->Streams.size(), 1u);
    EXPECT_EQ(d->Streams[0].Name, "");
    EXPECT_EQ(readAll(d->Streams[0]), "From a\nX\n");
    EXPECT_EQ(readAll(d->Streams[0]), "From a\nX\n") << "opening again starts over";
  }
  testutil::WriteFile(dir / "empty.mbox", "");
  auto empty = OpenDrop(dir / "empty.mbox");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ContainerHash, kEmptySha256);
  EXPECT_EQ(empty->Streams.size(), 1u);
}

TEST(OpenDropTest, TakeoutEntriesInArchiveOrderNamedAsStored) {
  testutil::TempDir dir;
  // The extension is compared in any letter case.
  testutil::WriteFile(dir / "Takeout.Zip", testutil::ReadFile(testutil::Fixture("zip/takeout.zip")));
  auto d = OpenDrop(dir / "Takeout.Zip");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ContainerHash, HashFile(testutil::Fixture("zip/takeout.zip")).value());
  std::vector<std::string> names;
  for (const Stream& s : d->Streams) names.push_back(s.Name);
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
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(OpenDropTest, DamagedEntriesFailWhenOpenedOrRead) {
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
  EXPECT_EQ(d.RawRef("a#b c/d.mbox", 5'000'000'000), std::string(64, 'a') + "#a#b c/d.mbox#5000000000");
}

}  // namespace
}  // namespace zc::mbox
