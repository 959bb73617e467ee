#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mail/text.h"

namespace zc::mail {
namespace {

TEST(DecodeHeaderTest, Basics) {
  EXPECT_EQ(decodeHeader(""), "");
  EXPECT_EQ(decodeHeader("plain"), "plain");
  EXPECT_EQ(decodeHeader("=?utf-8?B?SGVsbG8=?="), "Hello");
  EXPECT_EQ(decodeHeader("=?UTF-8?q?caf=C3=A9_bar?="), "café bar");
  EXPECT_EQ(decodeHeader("=?iso-8859-1?Q?caf=E9?= =?iso-8859-1?Q?_ole?="), "café ole");
  EXPECT_EQ(decodeHeader("Re: =?windows-1251?B?z/Do4uXy?= !"), "Re: Привет !");
}

}  // namespace
}  // namespace zc::mail
