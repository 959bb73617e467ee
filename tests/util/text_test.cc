#include "util/text.h"

#include <gtest/gtest.h>

namespace zc::util {
namespace {

TEST(QuoteTest, EscapesQuotesControlsUnprintablesAndInvalidBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xce\xb1", "\"caf\xc3\xa9 \xe2\x86\x92 \xce\xb1\""},  // letters, symbols
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format character)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // a tag character above the BMP
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji: a symbol
      {"\xe2\x28\xa1", R"("\xe2(\xa1")"},            // broken sequence: bytes escaped one by one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ShownTest, EscapesWhatCouldDriveATerminalAndNothingElse) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Inbox", "Inbox"},
      {"caf\xc3\xa9 \xe2\x86\x92 a\tb", "caf\xc3\xa9 \xe2\x86\x92 a\tb"},
      {"\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},      // sets the window title
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},  // colour codes
      {"a\nb\rc\x7f", R"(a\x0ab\x0dc\x7f)"},
      {"\xc2\x9b"
       "2J",
       R"(\u009b2J)"},  // C1 control sequence introducer
      {"\x9b"
       "2J",
       R"(\x9b2J)"},  // the same as a stray byte
      {"\xe2\x28\xa1", R"(\xe2(\xa1)"},
      // Directional formatting: a right-to-left override makes
      // "invoice<RLO>fdp.exe" show as "invoiceexe.pdf".
      {"invoice\xe2\x80\xae"
       "fdp.exe",
       R"(invoice\u202efdp.exe)"},
      {"\xe2\x80\xaa\xe2\x80\xac", R"(\u202a\u202c)"},                // embedding, pop
      {"\xe2\x81\xa6x\xe2\x81\xa9", R"(\u2066x\u2069)"},              // isolates
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", R"(\u200e\u200f\u061c)"},  // marks
      // Their neighbours are ordinary text: the zero-width joiner inside
      // emoji, an Arabic letter, a superscript digit.
      {"\xe2\x80\x8d\xd8\xa7\xe2\x81\xb0", "\xe2\x80\x8d\xd8\xa7\xe2\x81\xb0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Shown(c.in), c.want);
  }
}

TEST(ValidUTF8Test, ReplacesEachInvalidByteAndCutsAtCharacters) {
  EXPECT_EQ(ValidUTF8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(ValidUTF8("a\x9b"
                      "b\xff"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(ValidUTF8("\xe2\x86"), "\xef\xbf\xbd\xef\xbf\xbd");                  // a cut character
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_TRUE(IsValidUTF8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));  // overlong
  // Long ASCII runs before, between and after the bytes that decide.
  const std::string run(21, 'a');
  EXPECT_TRUE(IsValidUTF8(run + "\xc3\xa9" + run + "\xf0\x9f\x98\x80" + run));
  EXPECT_FALSE(IsValidUTF8(run + "\xc3\xa9" + run + "\xff"));
  EXPECT_FALSE(IsValidUTF8(run + "\xe2\x86" + run));
  EXPECT_EQ(ValidUTF8(run + "\x9b" + run), run + "\xef\xbf\xbd" + run);
  EXPECT_EQ(CutText("abc", 3), "abc");
  EXPECT_EQ(CutText("ab\xc3\xa9", 3), "ab…");  // never inside a character
  EXPECT_EQ(CutText("abcdef", 4), "abcd…");
  EXPECT_EQ(CutText("a\xe2\x86\x92"
                    "b",
                    3),
            "a…");
  EXPECT_EQ(CutText(std::string(9, '\x80'), 4), std::string(4, '\x80') + "…");  // stray bytes count one each
  EXPECT_EQ(CutText("\xff\xc3\xa9\xc3", 2), "\xff…");
}

TEST(PadRightTest, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(PadRight("mbox", 8), "mbox    ");
  EXPECT_EQ(PadRight("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
  EXPECT_EQ(PadRight("excluded-long", 8), "excluded-long");
}

TEST(MegabytesTest, OneDecimalOfMillions) {
  EXPECT_EQ(Megabytes(2500000), "2.5");
  EXPECT_EQ(Megabytes(0), "0.0");
  EXPECT_EQ(Megabytes(1949999), "1.9");
  EXPECT_EQ(Megabytes(1950001), "2.0");
}

TEST(JSONStringTest, StatusEscapes) {
  EXPECT_EQ(JSONString("a\"b\\c\n\r\t\b\f\x01<&>"), R"("a\"b\\c\n\r\t\b\f\u0001<&>")");
  EXPECT_EQ(JSONString("\xe2\x80\xa8\xff"), "\"\xe2\x80\xa8\xff\"");
}

TEST(JSONStringListTest, StoredListEscapes) {
  struct Case {
    std::vector<std::string> in;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{"a@x.org", "b@y.org", "a@x.org"}, R"(["a@x.org","b@y.org","a@x.org"])"},
      {{"Q&A <draft>.pdf"}, R"(["Q\u0026A \u003cdraft\u003e.pdf"])"},
      {{"\"\\\n\r\t\b\f\x1f"}, R"(["\"\\\n\r\t\b\f\u001f"])"},
      {{"\xe2\x80\xa8\xe2\x80\xa9"}, R"(["\u2028\u2029"])"},
      {{"bad\xff\xfe!"}, R"(["bad\ufffd\ufffd!"])"},
      {{"\xc3\xa9\xe6\x97\xa5"}, "[\"\xc3\xa9\xe6\x97\xa5\"]"},
      {{""}, R"([""])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JSONStringList(c.in), c.want);
  }
}

TEST(ParseJSONStringListTest, AcceptsArraysOfStringsAndNull) {
  EXPECT_EQ(ParseJSONStringList(R"(["A@x.org","\u0026"])").value(),
            (std::vector<std::string>{"A@x.org", "&"}));
  EXPECT_TRUE(ParseJSONStringList("null").value().empty());
  for (std::string_view bad : {"not json", "{\"a\":1}", "[1]", "[\"a\"", "\"a\""}) {
    SCOPED_TRACE(bad);
    auto got = ParseJSONStringList(bad);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().Message().empty());
  }
}

TEST(UnicodeTest, TrimLowerFields) {
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 \t A.B \xc2\xa0\n"), "A.B");
  EXPECT_EQ(TrimSpace("\xe2\x80\x8b"
                      "x"),
            "\xe2\x80\x8b"
            "x");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(ToLower("ME@Example.COM"), "me@example.com");
  EXPECT_EQ(ToLower("\xce\xa3\xce\x9f\xce\xa6\xce\x91"),
            "\xcf\x83\xce\xbf\xcf\x86\xce\xb1");  // no final sigma
  EXPECT_EQ(ToLower("\xc4\xb0"), "i");            // dotted capital I, simple mapping
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
  EXPECT_EQ(Fields("  re:  hello\xe3\x80\x80world \n"),
            (std::vector<std::string_view>{"re:", "hello", "world"}));
}

}  // namespace
}  // namespace zc::util
