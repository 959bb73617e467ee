/*
 * Hashes files with HashFile and compares the hex digests with known ones. The call returns the
 * digest of the whole file and, when given a length and a string, also stores the digest of that
 * many leading bytes. Both tests build the big file by the same formula and expect the same
 * digest, so a change to its size or formula means working out its digests again, prefixes
 * included.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

namespace zc::util {
namespace {

// The digest of no bytes at all, used for an empty file as well as for a prefix of length 0.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(HashFileTest, APrefixIsHashedInTheSamePass) {
  testutil::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i / 4096 makes neighbouring 4096-byte
  // stretches differ.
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
    // Old text in the string must not survive. For a length of -1 or one past the end it becomes
    // empty, yet the call still succeeds with the digest of the whole file.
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
  // Opening a folder succeeds and the first read fails, so the message names the read.
  auto folder = HashFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message(), "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace zc::util
