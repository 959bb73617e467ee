// Small hand-made messages, one per kind of fault seen in real mail, read
// the way a user expects: the expected values come from Python's email
// package (default policy) where it reads the message, or from the text the
// message was made of.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/parse.h"

namespace zc::mail {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_view_literals;

struct Case {
  std::string_view name;
  std::string_view raw;
  std::string subject;
  std::string body;
  Strings attachments;
  std::string ts = "";
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto p = Parse(c.raw);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->Subject, c.subject);
  EXPECT_EQ(p->BodyText, c.body);
  EXPECT_EQ(p->AttachmentNames, c.attachments);
  if (!c.ts.empty()) {
    EXPECT_EQ(p->TS, c.ts);
  }
}

TEST(RealMailTest, TextTheReaderCanShow) {
  const Case cases[] = {
      // U+0000 would end the text for the store's desktop reader.
      {"NUL in subject and body", "Subject: a\0b\r\nFrom: x@y.z\r\n\r\nbo\0dy\r\n"sv, "ab", "body", {}},
      // UTF-16 labelled as ASCII, or unlabelled: the bytes say which it is.
      {"UTF-16LE labelled us-ascii",
       "Subject: s\nContent-Type: text/plain; charset=us-ascii\n\n"
       "C\0a\0f\0\xe9\0 \0m\0e\0n\0u\0\r\0\n\0"sv,
       "s",
       "Caf\u00e9 menu",
       {}},
      {"UTF-16BE with a byte-order mark, no label",
       "Subject: s\r\n\r\n\xfe\xff\0H\0e\0l\0l\0o\0 \0w\0\xf6\0r\0l\0d"sv,
       "s",
       "Hello w\u00f6rld",
       {}},
      // A NUL or two in ASCII text is no UTF-16: they are only dropped.
      {"stray NULs in ASCII text", "Subject: s\n\nab\0\0cd\0\n"sv, "s", "abcd", {}},
  };
  for (const Case& c : cases) check(c);
}

TEST(RealMailTest, MalformedStructureKeepsTheParts) {
  const Case cases[] = {
      {"empty charset parameter beside the boundary",
       "Content-Type: multipart/mixed; boundary=\"M\"; charset=\r\n\r\n"
       "--M\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--M\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nxx\r\n--M--\r\n",
       "",
       "hello",
       {"a.pdf"}},
      {"double semicolon",
       "Content-Type: multipart/mixed;; boundary=\"M\"\n\n--M\nContent-Type: text/plain\n\nhello\n"
       "--M\nContent-Disposition: attachment; filename=b.txt\n\nxx\n--M--\n",
       "",
       "hello",
       {"b.txt"}},
      {"missing semicolon between parameters",
       "Content-Type: multipart/mixed; boundary=\"M\" charset=utf-8\n\n--M\nContent-Type: "
       "text/plain\n\nhello\n"
       "--M\nContent-Disposition: attachment; filename=b.txt\n\nxx\n--M--\n",
       "",
       "hello",
       {"b.txt"}},
      // Python's email (compat32) takes the boundary up to the ";".
      {"unquoted boundary holding =",
       "Content-Type: multipart/mixed; boundary=----=_Part_7\r\n\r\n"
       "------=_Part_7\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "------=_Part_7\r\nContent-Type: image/png; name=c.png\r\n\r\nxx\r\n------=_Part_7--\r\n",
       "",
       "hello",
       {"c.png"}},
      {"sub-part header runs into the next delimiter (CR LF)",
       "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--M\r\nContent-Type: text/plain\r\n--M\r\n"
       "Content-Disposition: attachment; filename=\"late.pdf\"\r\n\r\nxx\r\n--M--\r\n",
       "",
       "hello",
       {"late.pdf"}},
      {"sub-part header runs into the next delimiter (LF)",
       "Content-Type: multipart/mixed; boundary=\"M\"\n\n--M\nContent-Type: image/gif; name=a.gif\n--M\n"
       "Content-Type: text/plain\n\nhello\n--M--\n",
       "",
       "hello",
       {"a.gif"}},
      {"latin-1 continued file name",
       "Content-Type: multipart/mixed; boundary=\"M\"\n\n--M\nContent-Type: text/plain\n\nmenu\n"
       "--M\nContent-Disposition: attachment; filename*0*=iso-8859-1''Caf%E9; filename*1*=%20menu.pdf; "
       "filename=\"Cafe menu.pdf\"\n\nxx\n--M--\n",
       "",
       "menu",
       {"Caf\u00e9 menu.pdf"}},
      {"HTML table cells stay apart",
       "Content-Type: text/html\r\n\r\n<table><tr><td>Order</td><td>12345</td></tr></table>\r\n",
       "",
       "Order 12345",
       {}},
  };
  for (const Case& c : cases) check(c);
}

// 8-bit header bytes with no charset are read as mail programs read them:
// UTF-8 when they are, else windows-1252; an encoded word holding raw bytes
// is read in its own charset.
TEST(RealMailTest, EightBitHeadersAndZoneNames) {
  const Case cases[] = {
      {"latin-1 subject", "Subject: Forma\xe7\xe3o\r\n\r\nx", "Forma\u00e7\u00e3o", "x", {}},
      {"utf-8 subject", "Subject: Forma\u00e7\u00e3o\n\nx", "Forma\u00e7\u00e3o", "x", {}},
      {"windows-1252 quote beside an encoded word",
       "Subject: it\x92s =?utf-8?q?caf=C3=A9?=\n\nx",
       "it\u2019s caf\u00e9",
       "x",
       {}},
      {"raw bytes inside an encoded word",
       "Subject: =?iso-8859-1?Q?Forma\xe7\xe3o?=\n\nx",
       "Forma\u00e7\u00e3o",
       "x",
       {}},
      {"latin-1 file name",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n"
       "--b\nContent-Disposition: attachment; filename=\"r\xe9sum\xe9.pdf\"\n\nx\n--b--\n",
       "",
       "x",
       {"r\u00e9sum\u00e9.pdf"}},
      // Zone names: RFC 5322's table (Python's email reads them alike).
      {"EDT", "Date: Mon, 3 Jun 2019 10:00:00 EDT\r\n\r\nx", "", "x", {}, "2019-06-03T10:00:00-04:00"},
      {"PST without the comma",
       "Date: Mon 2 Dec 2019 10:00:00 PST\n\nx",
       "",
       "x",
       {},
       "2019-12-02T10:00:00-08:00"},
  };
  for (const Case& c : cases) check(c);
}

// A message forwarded inline reads as a mail program shows it.
TEST(RealMailTest, ForwardedMessages) {
  const Case cases[] = {
      {"forwarded inline",
       "Subject: Fw: news\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: text/plain\r\n\r\nSee below.\r\n"
       "--o\r\nContent-Type: message/rfc822\r\n\r\n"
       "Subject: news\r\nContent-Type: multipart/mixed; boundary=i\r\n\r\n"
       "--i\r\nContent-Type: text/html\r\n\r\n<p>Inner <b>text</b></p>\r\n"
       "--i\r\nContent-Type: application/pdf; name=inner.pdf\r\n\r\nJVBE\r\n--i--\r\n"
       "--o--\r\n",
       "Fw: news",
       "See below.\n\nInner text",
       {"inner.pdf"}},
      {"forwarded as an attachment without a name",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nAttached.\n"
       "--o\nContent-Type: message/rfc822\nContent-Disposition: attachment\n\n"
       "Subject: =?utf-8?q?Old_n=C3=A9ws?=\n\nold\n--o--\n",
       "",
       "Attached.",
       {"Old n\u00e9ws"}},
  };
  for (const Case& c : cases) check(c);
}

// RFC 3676: with delsp=yes the blank that ends a flowed line is no text.
TEST(RealMailTest, FlowedTextWithDelSp) {
  const Case cases[] = {
      {"delsp=yes is unflowed",
       "Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\r\n\r\n"
       "This is a lo \r\nng word and  \r\nmore.\r\n> quo \r\n> ted\r\n-- \r\nsig\r\n",
       "",
       "This is a long word and more.\n> quoted\n-- \nsig",
       {}},
      {"delsp=no is left as it is",
       "Content-Type: text/plain; format=flowed\n\nsoft \nbreak\n",
       "",
       "soft \nbreak",
       {}},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace zc::mail
