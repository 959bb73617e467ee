#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "mail/stream.h"

namespace zc::mail {
namespace {

std::string Convert(std::string_view label, std::string_view in) {
  auto r = charsetReader(label, std::make_unique<StringReader>(in));
  return ReadAtMost(*r, SIZE_MAX);
}

TEST(CharsetReaderTest, Samples) {
  EXPECT_EQ(Convert("windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2"), "Привет");
  EXPECT_EQ(Convert("koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4"), "Привет");
  EXPECT_EQ(Convert("iso-8859-1", "caf\xE9 \x80"), "café €");
  EXPECT_EQ(Convert("shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD"), "こんにちは");
  EXPECT_EQ(Convert("gb2312", "\xC4\xE3\xBA\xC3"), "你好");
  EXPECT_EQ(Convert("utf-8", "a\xFF" "b"), "a\xFF" "b");
  EXPECT_EQ(Convert("unicode-1-1-utf-8", "a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Convert("x-unknown", "a\xFF" "b"), "a\xFF" "b");
  EXPECT_EQ(Convert("csiso2022kr", "anything"), "\xEF\xBF\xBD");
  EXPECT_EQ(Convert("csiso2022kr", ""), "");
}

}  // namespace
}  // namespace zc::mail
