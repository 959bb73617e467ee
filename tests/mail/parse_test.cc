#include "mail/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/fields.h"
#include "mail/header.h"
#include "util/time.h"

namespace zc::mail {
namespace {

using Strings = std::vector<std::string>;
using namespace std::string_view_literals;

Parsed mustParse(std::string_view raw, const util::Time& fallback = {}) {
  auto p = Parse(raw, fallback);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : Parsed{};
}

TEST(HeaderBlockTest, FailsWithTheOffendingLine) {
  struct Case {
    std::string_view raw, err;
  };
  const Case cases[] = {
      {" Subject: folded first\r\nFrom: a@x.com\r\n\r\nbody",
       "malformed initial line:  Subject: folded first"},
      {"\tx\n\nbody", "malformed initial line: \tx"},
      {"Subject: ok\r\nNo colon here\r\n\r\nbody", "malformed header line: No colon here"},
      {"Subject: ok\r\nNo colon\r\n  still   \r\n\tnone\r\n\r\n",
       "malformed header line: No colon still none"},
      {"Subject: ok\nlast line without colon", "malformed header line: last line without colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = Parse(c.raw);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.err);
  }
}

TEST(HeaderBlockTest, ReadsFieldsFoldingAndBody) {
  struct Case {
    std::string_view name, raw, subject, body;
  };
  const Case cases[] = {
      {"crlf", "Subject: Hello\r\n\r\nBody\r\n", "Hello", "Body"},
      {"bare lf", "Subject: Hello\n\nBody\n", "Hello", "Body"},
      {"folded", "Subject:  a  \r\n   b \r\n\tc\r\n\r\n", "a b c", ""},
      {"first occurrence wins", "subject: one\r\nSUBJECT: two\r\n\r\n", "one", ""},
      {"name with a blank matches nothing", "Subject : x\r\n\r\n", "", ""},
      {"empty name is ignored", ": nothing\r\nSubject: s\r\n\r\n", "s", ""},
      {"colon only on the fold", "Subject\r\n : odd\r\n\r\n", "", ""},
      {"no empty line", "Subject: only headers", "only headers", ""},
      {"no header at all", "\r\nJust a body", "", "Just a body"},
      {"lone CR stays in the line", "Subject: a\rb\r\n\r\n", "a\rb", ""},
      {"NUL bytes are dropped", "Subject: a\0b\r\n\r\nx\0y"sv, "ab", "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = mustParse(c.raw);
    EXPECT_EQ(p.Subject, c.subject);
    EXPECT_EQ(p.BodyText, c.body);
  }
}

TEST(HeaderBlockTest, AMillionContinuationLinesAreJoinedOnce) {
  std::string raw = "From: a@x.com\r\nSubject: start\r\n";
  raw.reserve(raw.size() + 4000000);
  for (int i = 0; i < 1000000; ++i) raw += " w\r\n";
  raw += "\r\nbody";
  Parsed p = mustParse(raw);
  EXPECT_EQ(p.Subject.size(), 5 + 2 * 1000000u);
  EXPECT_EQ(p.From, "a@x.com");
  EXPECT_EQ(p.BodyText, "body");
}

TEST(HeaderBlockTest, SubPartBlocksNeedTheirEmptyLine) {
  std::string_view body;
  EXPECT_TRUE(readHeaderBlock("A: 1", false, &body).has_value());
  EXPECT_FALSE(readHeaderBlock("A: 1", true, &body).has_value());
  EXPECT_FALSE(readHeaderBlock("", true, &body).has_value());
  // A sub-part that ends right after its header's line break: the empty
  // line was the one before the next delimiter, and the body is empty.
  for (std::string_view raw : {"Content-Type: text/plain\n", "Content-Type: text/plain\r\n"}) {
    body = "unset";
    auto ended = readHeaderBlock(raw, true, &body);
    ASSERT_TRUE(ended.has_value()) << raw;
    EXPECT_EQ(ended->Get("Content-Type"), "text/plain");
    EXPECT_EQ(body, "");
  }
  EXPECT_FALSE(readHeaderBlock("no colon\n", true, &body).has_value());
  auto h = readHeaderBlock("Content-Type: text/plain\r\n\r\nrest", true, &body);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Get("content-type"), "text/plain");
  EXPECT_EQ(body, "rest");
}

TEST(ParseTest, DateAndFallback) {
  util::Time fallback{1262304000, 0, true};  // 2010-01-01T00:00:00Z
  struct Case {
    std::string_view raw;
    bool with_fallback;
    std::string_view ts;
  };
  const Case cases[] = {
      {"Subject: x\r\n\r\n", false, ""},
      {"Subject: x\r\n\r\n", true, "2010-01-01T00:00:00Z"},
      {"Date: not a date\r\n\r\n", true, "2010-01-01T00:00:00Z"},
      {"Date: Thu, 21 Nov 99 09:55:06 -0700\r\n\r\n", true, "1999-11-21T09:55:06-07:00"},
      {"Date: Thu, 21 Nov 05 09:55:06 +0000\r\n\r\n", false, "2005-11-21T09:55:06Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(mustParse(c.raw, c.with_fallback ? fallback : util::Time{}).TS, c.ts);
  }
}

TEST(ParseTest, AddressesIdsAndThreadKey) {
  Parsed p = mustParse(
      "From: =?utf-8?q?J=C3=B6rg?= <Joerg@Example.DE>, second@x.com\r\n"
      "To: A <a@x.com>, b@x.com, A@X.COM\r\n"
      "Cc: undisclosed-recipients:;\r\n"
      "Message-ID:   ID-without-brackets@x  \r\n"
      "References: <root@x> <parent@x>\r\n"
      "In-Reply-To: <parent@x>\r\n"
      "Subject: Re: hi\r\n\r\n");
  EXPECT_EQ(p.From, "joerg@example.de");
  EXPECT_EQ(p.To, (Strings{"a@x.com", "b@x.com", "a@x.com"}));
  EXPECT_TRUE(p.Cc.empty());
  EXPECT_EQ(p.MessageID, "ID-without-brackets@x");
  EXPECT_EQ(p.ThreadKey, "root@x");

  Parsed bad = mustParse("To: \"Broken <First@X.com.>, second@y.org\r\n\r\n");
  EXPECT_EQ(bad.To, (Strings{"first@x.com", "second@y.org"}));
  EXPECT_EQ(bad.From, "");
}

// Raw 8-bit bytes that are not UTF-8 reach no text of the record: in
// headers, which name no charset for them, they are read as windows-1252 as
// mail programs read them; in a body declared utf-8 that is not, or in a
// charset nobody knows, each such byte becomes U+FFFD, as the store's JSON
// lists write it.
TEST(ParseTest, EveryTextIsValidUTF8) {
  Parsed p = mustParse(
      "From: J\xff <J\xe9r\xf4me@Example.COM>\r\n"
      "To: b\xe4r@x.de, plain@x.com\r\n"
      "Cc: \"Gr\xfc\xdf\" <c@x.com>\r\n"
      "Subject: Caf\xe9 =?utf-8?q?=E2=82?= ok\r\n"
      "Message-ID: <id\xe9@x>\r\n"
      "References: <r\xff@x>\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nna\xefve \xe2\x82 text\r\n"
      "--b\r\nContent-Disposition: attachment; filename=\"r\xe9sum\xe9.pdf\"\r\n\r\nx\r\n--b--\r\n");
  EXPECT_EQ(p.From, "j\u00e9r\u00f4me@example.com");
  EXPECT_EQ(p.To, (Strings{"b\u00e4r@x.de", "plain@x.com"}));
  EXPECT_EQ(p.Cc, Strings{"c@x.com"});
  EXPECT_EQ(p.Subject, "Caf\u00e9 \uFFFD\uFFFD ok");
  EXPECT_EQ(p.MessageID, "id\u00e9@x");
  EXPECT_EQ(p.ThreadKey, "r\u00ff@x");
  EXPECT_EQ(p.BodyText, "na\uFFFDve \uFFFD\uFFFD text");
  EXPECT_EQ(p.AttachmentNames, Strings{"r\u00e9sum\u00e9.pdf"});

  // The subject key is made from the mended subject; HTML in an unknown
  // charset is mended after it is turned into text.
  Parsed q = mustParse(
      "Subject: Re: Caf\xe9\r\nContent-Type: text/html; charset=x-unknown\r\n\r\n<p>d\xe9j\xe0 vu</p>");
  EXPECT_EQ(q.ThreadKey, "subj:caf\u00e9");
  EXPECT_EQ(q.BodyText, "d\uFFFDj\uFFFD vu");

  auto block = ParseHeaderBlock("Subject: \xc3\r\nMessage-ID: <\xf0\x9f@x>");
  ASSERT_TRUE(block.has_value());
  // A cut UTF-8 sequence is no UTF-8: its bytes read as windows-1252.
  EXPECT_EQ(block->Subject, "\u00c3");
  EXPECT_EQ(block->MessageID, "\u00f0\u0178@x");
  EXPECT_EQ(block->ThreadKey, "\u00f0\u0178@x");
}

TEST(ParseTest, ThreadKeyRules) {
  struct Case {
    std::string_view refs, irt, subject, id, want;
  };
  const Case cases[] = {
      {"<a@x> <b@x>", "<c@x>", "s", "me@x", "a@x"},
      {"< spaced@x >", "", "", "", "spaced@x"},
      {"no ids here", "junk <c@x> <d@x>", "s", "me@x", "c@x"},
      {"", "", "s", "me@x", "me@x"},
      {"", "", "Re: RE: Fw: Quarterly  Report", "", "subj:quarterly report"},
      {"", "", "Re:", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refs) + "|" + std::string(c.irt) + "|" + std::string(c.subject));
    EXPECT_EQ(threadKey(c.refs, c.irt, c.subject, c.id), c.want);
  }
  // A starter and its replies meet on the starter's id.
  Parsed starter = mustParse("Message-ID: <root@x>\r\nSubject: Plan\r\n\r\n");
  Parsed reply = mustParse("Message-ID: <r2@x>\r\nReferences: <root@x> <r1@x>\r\nSubject: Re: Plan\r\n\r\n");
  EXPECT_EQ(starter.ThreadKey, reply.ThreadKey);
}

TEST(ParseTest, NormalizeSubject) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Re: RE: Fw: Hello  World", "hello world"},
      {"AW[2]: Antwort", "antwort"},
      {"fwd: re [12] :x", "x"},
      {"Απ: Θέμα συνάντησης", "θέμα συνάντησης"},
      {"ΑΠ:  x", "x"},
      {"  Re :  spaced\t out  ", "spaced out"},
      {"Re x", "re x"},
      {"Sub: Re: inner", "sub: re: inner"},
      {"Reply: x", "reply: x"},
      {"\xff Re: x", "\xff re: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeSubject(c.in), c.want);
  }
  std::string chain;
  for (int i = 0; i < 200000; ++i) chain += "Re: ";
  EXPECT_EQ(normalizeSubject(chain + "End"), "end");
}

TEST(ParseTest, FirstMsgID) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<a@x>", "a@x"}, {"  bare@x  ", "bare@x"}, {"junk <  b@x > <c@x>", "b@x"},
      {"<>", "<>"},     {"<\xff@x>", "\xff@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(firstMsgID(c.in), c.want);
  }
}

TEST(ParseHeaderBlockTest, TrimsAndEndsTheBlock) {
  EXPECT_FALSE(ParseHeaderBlock("").has_value());
  EXPECT_FALSE(ParseHeaderBlock(" \r\n\t\n").has_value());
  EXPECT_FALSE(ParseHeaderBlock("no colon").has_value());

  const std::string block =
      "From: A <a@x.com>\r\nTo: b@x.com\r\nSubject: Hi\r\nMessage-ID: <m@x>\r\n"
      "Date: Wed, 15 Jan 2020 10:00:00 +0100";
  auto plain = ParseHeaderBlock(block);
  auto ended = ParseHeaderBlock("\r\n" + block + "\r\n\r\n");
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(ended.has_value());
  for (const Parsed* p : {&*plain, &*ended}) {
    EXPECT_EQ(p->From, "a@x.com");
    EXPECT_EQ(p->To, Strings{"b@x.com"});
    EXPECT_EQ(p->Subject, "Hi");
    EXPECT_EQ(p->MessageID, "m@x");
    EXPECT_EQ(p->TS, "2020-01-15T10:00:00+01:00");
    EXPECT_EQ(p->ThreadKey, "m@x");
    EXPECT_EQ(p->BodyText, "");
    EXPECT_FALSE(p->HasAttachments);
  }

  auto attached = ParseHeaderBlock(
      "Subject: x\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"");
  ASSERT_TRUE(attached.has_value());
  EXPECT_TRUE(attached->HasAttachments);
  EXPECT_EQ(attached->AttachmentNames, Strings{"report.pdf"});
}

}  // namespace
}  // namespace zc::mail
