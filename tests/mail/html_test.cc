#include "mail/html.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "mail/entities.h"

namespace zc::mail {
namespace {

TEST(HtmlToTextTest, StyleBlockParagraphsAndAmpersand) {
  const std::string html =
      "<html><head><title>T</title><style type=\"text/css\">\n"
      "p { color: red; }\n</style></head>\n"
      "<body><p>Fish &amp; chips</p><p>Second paragraph</p></body></html>";
  EXPECT_EQ(htmlToText(html), "Fish & chips\nSecond paragraph");
}

TEST(HtmlToTextTest, Steps) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      // Script, style and head blocks go, letter case ignored; the closing
      // name need not match the opening one.
      {"a<script>var x = '<b>';</script>b", "ab"},
      {"a<SCRIPT type=x>1</Script >b", "ab"},
      {"a<style>x</script>b", "ab"},
      {"a<head><meta charset=x></HEAD>b<style>\n.c{}\n</style>c", "abc"},
      {"a<style>one</style>b<style>two</style>c", "abc"},
      // An unclosed block is not a block: only its tags go.
      {"a<style>p{}", "ap{}"},
      // Line-break tags become line feeds.
      {"a<br>b<BR/>c<br />d</p>e</DIV >f</tr>g</li>h</h1>i</H6>j", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj"},
      {"<p>a</p><div>b</div>", "a\nb"},
      // Block-level tags break with or without attributes, opening or
      // closing; a run of them is one break; table cells are set apart by
      // a blank.
      {"<td>Order</td><td>12345</td>", "Order 12345"},
      {"<table><tr><th>Item</th><th>Qty</th></tr><tr><td align=right>Pen</td><td>2</td></tr></table>",
       "Item Qty\nPen 2"},
      {"<ul><li>one<li class=x>two</ul>", "one\ntwo"},
      {"<p class=\"x\">a<p class=\"x\">b", "a\nb"},
      {"<div style=\"x\">a<div style=\"y\">b</div></div>", "a\nb"},
      {"a<span>b</span><b>c</b>", "abc"},
      // Comments go whole, a ">" inside them and Outlook's conditional
      // comments included; an unclosed one is only a tag.
      {"a<!-- a > b -->c", "ac"},
      {"<!--[if gte mso 9]><xml><o:OfficeDocumentSettings><o:PixelsPerInch>96</o:PixelsPerInch>"
       "</o:OfficeDocumentSettings></xml><![endif]-->Hi<!--[if !mso]><!-->there<!--<![endif]-->",
       "Hithere"},
      {"a<!-- never > closed", "a closed"},
      // A br with attributes breaks too.
      {"a<br class=x>b", "a\nb"},
      {"a</h7>b", "ab"},
      // Tags may span lines; a lone "<" without ">" stays.
      {"a<a\nhref=\"x\">b</a>c", "abc"},
      {"1 < 2", "1 < 2"},
      // References are decoded after the tags are gone.
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      // Blank runs fold to one blank; three or more line feeds to two.
      {"a   b\t\tc \td", "a b c d"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a\n\n\nb", "a\n\nb"},
      {"a\n\nb", "a\n\nb"},
      {"a\n \n \nb", "a\n \n \nb"},
      {"<p>a</p>\n\n<p>b</p>", "a\n\nb"},
      // Unicode white space at both ends goes, no-break spaces included.
      {"&nbsp; \n\t x y \xE3\x80\x80\n", "x y"},
      {"\xE2\x80\x83x\xE2\x80\xA8", "x"},
      {"", ""},
      {"<p></p>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(htmlToText(c.in), c.want);
  }
}

TEST(HtmlToTextTest, StrayBytesInsideTagsAndBlocks) {
  // Bytes that are not UTF-8 (a windows-1252 quote) inside a tag or a style
  // block must not keep it from being removed.
  EXPECT_EQ(htmlToText("<p title=\"it\x92s\">x</p>"), "x");
  EXPECT_EQ(htmlToText("<style>p:after{content:'\x92'}</style>y"), "y");
  EXPECT_EQ(htmlToText("caf\xE9 <b>\xFF</b>"), "caf\xE9 \xFF");
  // An invalid byte at an end stops the trim there.
  EXPECT_EQ(htmlToText("x \xA0"), "x \xA0");
  EXPECT_EQ(htmlToText(std::string_view("a\0b", 3)), std::string_view("a\0b", 3));
}

TEST(HtmlToTextTest, LargeInputs) {
  // 2 MiB behind an unclosed style tag: the block never closes, so the tag
  // alone is removed and the text stays.
  const std::string body(2 << 20, 'a');
  EXPECT_TRUE(htmlToText("<style>" + body) == body);
  // Many short tags and references.
  std::string html;
  std::string want;
  while (html.size() < (2u << 20)) {
    html += "<span class=c>x&amp;y</span><br>";
    want += "x&y\n";
  }
  want.pop_back();
  EXPECT_TRUE(htmlToText(html) == want);
  // Many openings, no closing.
  std::string opens;
  while (opens.size() < (1u << 20)) opens += "<script>";
  EXPECT_EQ(htmlToText(opens), "");
}

TEST(DecodeCharRefsTest, AgreesWithBrowserRules) {
  // Expected values from Python's html.unescape, which follows the HTML5
  // rules for text: longest name, legacy names without ";", numeric
  // references with and without ";".
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"&amp;", "&"},
      {"&AMP;", "&"},
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&amp;x", "&x"},
      {"&notit;", "\302\254it;"},
      {"&notin;", "\342\210\211"},
      {"&NotNestedGreaterGreater;", "\342\252\242\314\270"},
      {"&acE;", "\342\210\276\314\263"},
      {"&#0;", "\357\277\275"},
      {"&#x110000;", "\357\277\275"},
      {"&#xD800;", "\357\277\275"},
      {"&#xDFFF;", "\357\277\275"},
      {"&#128;", "\342\202\254"},
      {"&#x9F;", "\305\270"},
      {"&#x81;", "\302\201"},
      {"&#x8d;", "\302\215"},
      {"&#65", "A"},
      {"&#65x", "Ax"},
      {"&#x41g", "Ag"},
      {"&#x;", "&#x;"},
      {"&#X;", "&#X;"},
      {"&#;", "&#;"},
      {"&;", "&;"},
      {"&unknown;", "&unknown;"},
      {"& b", "& b"},
      {"&&amp;", "&&"},
      {"&#9999999999999999;", "\357\277\275"},
      {"&CounterClockwiseContourIntegral;", "\342\210\263"},
      {"&eacute", "\303\251"},
      {"&Eacute;x", "\303\211x"},
      {"&nbsp", "\302\240"},
      {"a&ltb", "a<b"},
      {"&lt;&gt;&quot;&apos;", "<>\042'"},
      {"&apos", "&apos"},
      {"&#x1F600;", "\360\237\230\200"},
      {"&#128512;", "\360\237\230\200"},
      {"&#X1f600", "\360\237\230\200"},
      {"&#00065;", "A"},
      {"&#x0000000041;", "A"},
      {"&fjlig;", "fj"},
      {"&ThickSpace;", "\342\201\237\342\200\212"},
      {"&sup2", "\302\262"},
      {"&sup23", "\302\2623"},
      {"&frac12;", "\302\275"},
      {"&frac1", "&frac1"},
      {"&copy2020", "\302\2512020"},
      {"&COPY", "\302\251"},
      {"&Copy;", "&Copy;"},
      {"&image;", "\342\204\221"},
      {"&imagex;", "&imagex;"},
      {"&", "&"},
      {"x&", "x&"},
      {"&#", "&#"},
      {"&#x", "&#x"},
      {"AT&T;", "AT&T;"},
      {"&ampamp;", "&amp;"},
      {"&lt;script&gt;", "<script>"},
      {"&#x2603;&#9731;", "\342\230\203\342\230\203"},
      {"&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeCharRefs(c.in), c.want);
  }
}

TEST(DecodeCharRefsTest, ControlsAndNoncharactersAreKept) {
  // A browser keeps these code points (html.unescape drops them).
  EXPECT_EQ(decodeCharRefs("a&#1;b"),
            "a\x01"
            "b");
  EXPECT_EQ(decodeCharRefs("&#x0D;"), "\r");
  EXPECT_EQ(decodeCharRefs("&#x7F;"), "\x7F");
  EXPECT_EQ(decodeCharRefs("&#xFFFE;"), "\xEF\xBF\xBE");
  EXPECT_EQ(decodeCharRefs("&#x10FFFF;"), "\xF4\x8F\xBF\xBF");
}

TEST(DecodeCharRefsTest, NamedTableIsComplete) {
  EXPECT_EQ(entities::kEntityCount, 2231u);
  // Names sorted, so that lookups find every one.
  for (size_t i = 1; i < entities::kEntityCount; ++i) {
    ASSERT_LT(entities::kEntities[i - 1].name, entities::kEntities[i].name);
  }
}

TEST(DecodeCharRefsTest, InvalidBytesPass) {
  EXPECT_EQ(decodeCharRefs("\xFF&amp;\xFE&#65;\x80"),
            "\xFF&\xFE"
            "A\x80");
}

TEST(HtmlToTextTest, RandomMarkup) {
  // Random mixes of markup, references and stray bytes: no crash, and the
  // result never starts or ends with white space.
  const std::string_view pieces[] = {"<",    ">", "</",  "script", "style", "br", "/p", "&",        "#",
                                     "x",    ";", "amp", "nbsp",   " ",     "\t", "\n", "\xC2\xA0", "\xFF",
                                     "\xC3", "a", "0",   "=",      "\"",    "/",  "-->"};
  uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(state >> 33);
  };
  for (int round = 0; round < 2000; ++round) {
    std::string html;
    for (size_t i = next() % 60; i > 0; --i) html += pieces[next() % std::size(pieces)];
    const std::string text = htmlToText(html);
    SCOPED_TRACE(testing::PrintToString(html));
    if (!text.empty()) {
      for (char end : {text.front(), text.back()}) {
        EXPECT_TRUE(end != ' ' && end != '\t' && end != '\n' && end != '\r');
      }
      EXPECT_EQ(text.find("  "), std::string::npos);
      EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zc::mail
