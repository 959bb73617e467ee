#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mail/text.h"

namespace zc::mail {
namespace {

TEST(HtmlToTextTest, StyleParagraphsAndEntity) {
  const std::string html =
      "<html><head><style>p { color: red; }</style></head>"
      "<body><p>Fish &amp; chips</p><p>Second paragraph</p></body></html>";
  EXPECT_EQ(htmlToText(html), "Fish & chips\nSecond paragraph");
}

TEST(HtmlToTextTest, FoldsBlankLinesAndRuns) {
  EXPECT_EQ(htmlToText("a\n\n\n\n\nb"), "a\n\nb");
  EXPECT_EQ(htmlToText("a   b"), "a b");
  EXPECT_EQ(htmlToText("a\n \n \nb"), "a\n \n \nb");
}

TEST(DecodeCharRefsTest, Basics) {
  EXPECT_EQ(decodeCharRefs("&lt;b&gt; &amp;amp; &#65;&#x42;&#X43;"), "<b> &amp; ABC");
  EXPECT_EQ(decodeCharRefs("I'm &notit; I tell you"), "I'm \xC2\xACit; I tell you");
  EXPECT_EQ(decodeCharRefs("&notin;"), "\xE2\x88\x89");
}

}  // namespace
}  // namespace zc::mail
