#include "mail/decode_header.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zc::mail {
namespace {

TEST(DecodeHeaderTest, EncodedWords) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain subject", "plain subject"},
      {"caf\xC3\xA9 raw UTF-8 stays", "caf\xC3\xA9 raw UTF-8 stays"},
      // Raw 8-bit bytes that are not UTF-8 are windows-1252 (Python's
      // email reads such headers as a mail program does only in part).
      {"caf\xE9 \x93quoted\x94", "caf\u00e9 \u201cquoted\u201d"},
      {"caf\xE9 =?utf-8?Q?=C3=A9?= x", "caf\u00e9 \u00e9 x"},
      // Raw bytes inside a Q word are text in the word's charset.
      {"=?utf-8?Q?caf\xC3\xA9?=", "caf\u00e9"},
      {"=?iso-8859-1?Q?Forma\xE7\xE3o?=", "Forma\u00e7\u00e3o"},
      // B and Q, in either case.
      {"=?utf-8?B?SGVsbG8sIHdvcmxk?=", "Hello, world"},
      {"=?UTF-8?b?w6l0w6k=?=", "été"},
      {"=?utf-8?Q?caf=C3=A9_au_lait?=", "café au lait"},
      {"=?utf-8?q?caf=c3=a9?=", "café"},
      // White space between adjacent words goes; other text stays.
      {"=?utf-8?Q?one?= =?utf-8?Q?two?=", "onetwo"},
      {"=?utf-8?Q?one?=\r\n\t=?utf-8?Q?_two?=", "one two"},
      {"=?utf-8?Q?one?= and =?utf-8?Q?two?=", "one and two"},
      {"Re: [list]  =?utf-8?Q?caf=C3=A9?=  (x)", "Re: [list]  café  (x)"},
      // A character split over two words of UTF-8 comes out whole.
      {"=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=", "é"},
      // iso-8859-1 is true Latin-1: 0x80 is U+0080, not the euro sign.
      {"=?ISO-8859-1?Q?caf=E9_=80?=", "café \xC2\x80"},
      // us-ascii keeps ASCII and marks the rest.
      {"=?us-ascii?Q?a=E9b?=",
       "a\xEF\xBF\xBD"
       "b"},
      // Other labels go through the charset decoders.
      {"=?windows-1252?Q?=80?=", "€"},
      {"=?latin1?Q?=80?=", "€"},
      {"=?KOI8-R?B?8NLJ18XU?=", "Привет"},
      {"=?iso-2022-jp?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
      {"=?gb2312?B?xOO6ww==?=", "你好"},
      {"=?iso-8859-7?Q?=C1=D0?=", "ΑΠ"},
      // Labels nobody knows, and utf-8, leave the bytes as they are; those
      // that are no UTF-8 are then read as raw header bytes are.
      {"=?x-unknown?Q?a=E9?=", "a\u00e9"},
      {"=?utf-8?Q?=FF?=", "\u00ff"},
      // A language after the charset does not change it.
      {"=?utf-8*en?Q?caf=C3=A9?=", "café"},
      {"=?ISO-8859-1*fr?Q?=E9t=E9?=", "été"},
      // Base64 without its padding is still read.
      {"=?utf-8?B?w6k?=", "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeHeader(c.in), c.want);
  }
}

// UTF-8 with stray bytes keeps its UTF-8: only the stray bytes are read as
// windows-1252, and a character cut short is U+FFFD. Text with no UTF-8 in
// it stays windows-1252 throughout. The expected values come from each
// value's construction.
TEST(DecodeHeaderTest, UTF8WithStrayBytes) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"latin-1 letter in utf-8 text",
       "Gr\xC3\xBC\xC3\x9F"
       "e caf\xE9",
       "Grüße café"},
      {"latin-1 letters side by side", "\xC3\xA9t\xE9 \xE0\xE8", "été àè"},
      {"windows-1252 quotes", "\xE2\x80\x9Cok\xE2\x80\x9D \x93no\x94", "“ok” “no”"},
      {"cut two-byte character at the end", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0", "Карт\uFFFD"},
      {"cut character before the extension", "\xD0\x9A\xD0\xB0\xD1\x80\xD1\x82\xD0.pdf", "Карт\uFFFD.pdf"},
      {"windows-1252 letter and apostrophe, no UTF-8 anywhere", "caf\xE9\x92s", "café’s"},
      {"cut character in a utf-8 word, no UTF-8 outside", "caf\xE9 =?utf-8?Q?=E2=82?=", "café \uFFFD"},
      {"cut three-byte character", "\xE4\xBD\xA0\xE5\xA5 x", "你\uFFFD x"},
      {"stray byte in a utf-8 word", "=?utf-8?Q?caf=E9_cr=C3=A8me?=", "café crème"},
      {"cut character in a utf-8 word", "=?utf-8?B?0JrQsNGA0YLQ?=", "Карт\uFFFD"},
      {"stray byte outside, word inside", "caf\xE9 =?utf-8?Q?=C3=BC?=", "café ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeHeader(c.in), c.want);
  }
}

TEST(DecodeHeaderTest, UndecodableWordsStay) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"=?utf-8?B?!!!!?=", "=?utf-8?B?!!!!?="},
      {"=?utf-8?B?QUJDRA=?=", "=?utf-8?B?QUJDRA=?="},
      {"=?utf-8?B?Q?=", "=?utf-8?B?Q?="},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?Q?a=ZZb?=", "=?utf-8?Q?a=ZZb?="},
      {"=?utf-8?Q?a=4?=", "=?utf-8?Q?a=4?="},
      // Unterminated words and stray markers.
      {"=?utf-8?Q?abc", "=?utf-8?Q?abc"},
      {"=?utf-8", "=?utf-8"},
      {"a =? b ?= c", "a =? b ?= c"},
      {"=?", "=?"},
      // A bad word keeps the blank before the next good one.
      {"=?utf-8?Q?a=Z?= =?utf-8?Q?b?=", "=?utf-8?Q?a=Z?= b"},
      {"=?utf-8?Q?a?= =?utf-8?X?b?= =?utf-8?Q?c?=", "a =?utf-8?X?b?= c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeHeader(c.in), c.want);
  }
}

TEST(DecodeHeaderTest, LongValues) {
  // Many words in one value: linear, and each decoded.
  std::string in;
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    in += "=?utf-8?Q?x=C3=A9?= ";
    want += "xé";
  }
  EXPECT_TRUE(decodeHeader(in) == want + " ");
  const std::string markers(100000, '=');
  EXPECT_TRUE(decodeHeader(markers + "?") == markers + "?");
  // Failed words whose end lies far away, one after another.
  std::string bad;
  for (int i = 0; i < 100000; ++i) bad += "=?a?Q?x ";
  bad += "\x01?=";
  EXPECT_TRUE(decodeHeader(bad) == bad);
}

}  // namespace
}  // namespace zc::mail
