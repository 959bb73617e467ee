/*
 * Feeds raw messages to the mail parser and compares the record it fills: sender, recipients,
 * time, ids, thread key, body text and attachment names. The first tests cover the header block,
 * where a line that breaks the syntax fails the whole message; later ones cover values, where
 * damage is mended or passed over and the parse still succeeds. The helpers for header blocks,
 * thread keys, subjects and message ids are also called directly, so that their rules are checked
 * apart from the full parse.
 */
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

// On failure this records the error and returns an empty record, so the caller's checks run on
// instead of reading a value that is not there. With the default fallback time a message without a
// date gets an empty TS.
Parsed mustParse(std::string_view raw, const util::Time& fallback = {}) {
  auto p = Parse(raw, fallback);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : Parsed{};
}

TEST(HeaderBlockTest, FailsWithTheOffendingLine) {
  struct Case {
    std::string_view raw, err;
  };
  // The reported line is the unfolded one: "No colon", "  still   " and "\tnone" come out as "No
  // colon still none". A blank at the start of the very first line has no field to continue, so
  // that line is refused even with a colon in it, and is quoted with its blank kept.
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
  // Each piece of a folded value is trimmed and joined with one blank, which gives "a b c".
  // "Subject" with " : odd" on the next line joins to a line that has a colon, so the block is
  // valid, but the name then ends in a blank and is not Subject. The row with NUL bytes needs its
  // sv suffix: a view made from a plain literal would end at the first NUL.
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
  // Copying the whole value again for each added line would move about 10^12 bytes, so a slow join
  // shows as a test that hardly ends.
  for (int i = 0; i < 1000000; ++i) raw += " w\r\n";
  raw += "\r\nbody";
  Parsed p = mustParse(raw);
  // "start" is five bytes, and each continuation adds a blank and a "w".
  EXPECT_EQ(p.Subject.size(), 5 + 2 * 1000000u);
  EXPECT_EQ(p.From, "a@x.com");
  EXPECT_EQ(p.BodyText, "body");
}

TEST(HeaderBlockTest, SubPartBlocksNeedTheirEmptyLine) {
  std::string_view body;
  // The flag says whether the block must be closed: with false it may run to the end of the input,
  // with true it needs at least a line break after its last line.
  EXPECT_TRUE(readHeaderBlock("A: 1", false, &body).has_value());
  EXPECT_FALSE(readHeaderBlock("A: 1", true, &body).has_value());
  EXPECT_FALSE(readHeaderBlock("", true, &body).has_value());
  // A sub-part that ends right after its header's line break: the empty
  // line was the one before the next delimiter, and the body is empty.
  for (std::string_view raw : {"Content-Type: text/plain\n", "Content-Type: text/plain\r\n"}) {
    // Set before each call, so that a body left untouched would show.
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
  // A missing date and an unreadable one both take the fallback; with no date and no fallback TS
  // is empty. Two-digit years get their century, 99 becoming 1999 and 05 becoming 2005, and the
  // time keeps the sender's offset, with +0000 written as Z.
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
  // References starts at the root of the thread, so it goes before In-Reply-To, which names the
  // parent here.
  EXPECT_EQ(p.ThreadKey, "root@x");

  // The quote never closes, yet both addresses are still found, and the dot after "X.com" is
  // dropped.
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
  // A character cut short is one U+FFFD, as Python's utf-8 decoder marks it.
  EXPECT_EQ(p.Subject, "Caf\u00e9 \uFFFD ok");
  EXPECT_EQ(p.MessageID, "id\u00e9@x");
  EXPECT_EQ(p.ThreadKey, "r\u00ff@x");
  // The body is mended byte by byte: E2 82 gives two U+FFFD here, while the same two bytes in the
  // encoded word of the Subject gave one.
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
  // Bytes with no UTF-8 character among them read as windows-1252, even
  // where they begin like one.
  EXPECT_EQ(block->Subject, "\u00c3");
  // In windows-1252 F0 is U+00F0 and 9F is U+0178. With no References or In-Reply-To, the mended
  // id is the thread key too.
  EXPECT_EQ(block->MessageID, "\u00f0\u0178@x");
  EXPECT_EQ(block->ThreadKey, "\u00f0\u0178@x");
}

// Damage seen in real mail, one fault per message. Expected values are what
// Python's email package reads from the same bytes (policy.default), except
// where a comment says they come from the message's construction: Python
// leaves a forwarded message's transfer encoding undone and reads raw 8-bit
// header bytes as U+FFFD.
TEST(ParseTest, DamagedMessagesReadAsOtherReadersDo) {
  // Body text and attachment names are gathered from nested messages as well, while the subject is
  // the outer message's alone; that is why the rows with an inner Subject expect an empty one.
  struct Case {
    std::string_view name, raw, subject, body;
    Strings attachments;
  };
  // Texts of several parts are joined by an empty line, as in "Outer\n\nInner Café". The forwarded
  // message attached without a name is listed under its decoded Subject, "R=C3=A9union" giving
  // "Réunion", and adds no body text. A part whose header runs into its content keeps the fields
  // read before the line without a colon, so x.zip is still listed.
  const Case cases[] = {
      // Construction: UTF-8 but for a Latin-1 "\xE9".
      {"utf-8 subject with one latin-1 byte",
       "Subject: Gr\xc3\xbc\xc3\x9f"
       "e caf\xe9\r\n\r\nx",
       "Gr\u00fc\u00dfe caf\u00e9",
       "x",
       {}},
      {"file names cut inside a Cyrillic character",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename*=utf-8''%D0%9A%D0%B0%D1%80%D1%82%D0.pdf\r\n\r\nxx\r\n"
       "--o\r\nContent-Type: application/pdf; name=\"=?utf-8?B?0JrQsNGA0YLQ?=\"\r\n\r\nxx\r\n--o--\r\n",
       "",
       "",
       {"\u041a\u0430\u0440\u0442\uFFFD.pdf", "\u041a\u0430\u0440\u0442\uFFFD"}},
      // Construction: the base64 below is this inner message:
      //   Subject: Inner / multipart/mixed, boundary i
      //   text/plain utf-8 "Inner Caf\xc3\xa9", application/pdf name=report.pdf
      {"forwarded message in base64",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: text/plain\r\n\r\nOuter\r\n"
       "--o\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "U3ViamVjdDogSW5uZXINCkNvbnRlbnQtVHlwZTogbXVsdGlwYXJ0L21peGVkOyBib3VuZGFyeT1p\r\n"
       "DQoNCi0taQ0KQ29udGVudC1UeXBlOiB0ZXh0L3BsYWluOyBjaGFyc2V0PXV0Zi04DQoNCklubmVy\r\n"
       "IENhZsOpDQotLWkNCkNvbnRlbnQtVHlwZTogYXBwbGljYXRpb24vcGRmOyBuYW1lPXJlcG9ydC5w\r\n"
       "ZGYNCg0KeHgNCi0taS0tDQo=\r\n--o--\r\n",
       "",
       "Outer\n\nInner Caf\u00e9",
       {"report.pdf"}},
      // Construction: "Caf=C3=A9" is "Caf\xc3\xa9" in quoted-printable.
      {"forwarded message in quoted-printable",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Subject: Inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nCaf=C3=A9 au =\r\nlait\r\n--o--\r\n",
       "",
       "Caf\u00e9 au lait",
       {}},
      {"forwarded message attached without a name, in quoted-printable",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Subject: R=C3=A9union\r\n\r\nbody\r\n--o--\r\n",
       "",
       "",
       {"R\u00e9union"}},
      {"sub-part header runs straight into its body",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: text/plain\r\n\r\nBody\r\n"
       "--o\r\nContent-Type: application/zip; name=x.zip\r\nUEsDBBQAAAAIAA==\r\n"
       "--o\r\nContent-Type: application/pdf; name=y.pdf\r\n\r\nJVBERi0=\r\n--o--\r\n",
       "",
       "Body",
       {"x.zip", "y.pdf"}},
      {"sub-part without any header line",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nHello there\r\n"
       "--o\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nxx\r\n--o--\r\n",
       "",
       "Hello there",
       {"a.pdf"}},
      {"boundary given twice",
       "Content-Type: multipart/mixed; boundary=\"A\"; boundary=\"B\"\r\n\r\n"
       "--A\r\nContent-Type: text/plain\r\n\r\nText\r\n"
       "--A\r\nContent-Type: application/pdf; name=a.pdf\r\n\r\nxx\r\n--A--\r\n",
       "",
       "Text",
       {"a.pdf"}},
      {"charset given twice",
       "Content-Type: text/html; charset=utf-8; charset=iso-8859-1\r\n\r\n<p>Caf\xc3\xa9</p>\r\n",
       "",
       "Caf\u00e9",
       {}},
      {"file name given twice",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
       "--o\r\nContent-Type: application/pdf\r\n"
       "Content-Disposition: attachment; filename=\"one.pdf\"; filename=\"two.pdf\"\r\n\r\nxx\r\n--o--\r\n",
       "",
       "",
       {"one.pdf"}},
      {"digest parts without a type are messages",
       "Content-Type: multipart/digest; boundary=d\r\n\r\n"
       "--d\r\n\r\nSubject: One\r\n\r\nFirst message\r\n"
       "--d\r\n\r\nSubject: Two\r\nContent-Type: text/plain\r\n\r\nSecond\r\n--d--\r\n",
       "",
       "First message\n\nSecond",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = mustParse(c.raw);
    EXPECT_EQ(p.Subject, c.subject);
    EXPECT_EQ(p.BodyText, c.body);
    EXPECT_EQ(p.AttachmentNames, c.attachments);
  }
}

TEST(ParseTest, ThreadKeyRules) {
  struct Case {
    std::string_view refs, irt, subject, id, want;
  };
  // The first source that yields an id wins: References, In-Reply-To, Message-ID, then the
  // subject. References with no id in angle brackets is passed over, so the third row takes c@x. A
  // subject that is nothing but a reply mark gives an empty key, not a bare "subj:" that unrelated
  // messages would share.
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
    // The call takes the subject before the id, though the id ranks higher.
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
  // Prefixes come off one after another: "fwd: re [12] :x" loses "fwd:", then "re [12] :" with its
  // counter and the blank before the colon, and "x" remains. "Sub" and "Reply" are not prefixes,
  // and the scan stops there, so the "Re:" behind "Sub:" stays. Letter case is folded beyond
  // ASCII, as the Greek rows show.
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
  // Copying the rest for each of the 200000 prefixes would move some 80 billion bytes, and one
  // call level per prefix could use up the stack.
  for (int i = 0; i < 200000; ++i) chain += "Re: ";
  EXPECT_EQ(normalizeSubject(chain + "End"), "end");
}

TEST(ParseTest, FirstMsgID) {
  struct Case {
    std::string_view in, want;
  };
  // The first id in angle brackets is returned without them and without the blanks inside; text
  // with no brackets is returned whole, trimmed. "<>" holds no id and comes back as it is. The
  // byte FF passes unchanged, so the mending seen in the records is not done here.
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
  // Unlike Parse, which takes a leading empty line as an empty header, this call refuses input
  // that is nothing but white space.
  EXPECT_FALSE(ParseHeaderBlock("").has_value());
  EXPECT_FALSE(ParseHeaderBlock(" \r\n\t\n").has_value());
  EXPECT_FALSE(ParseHeaderBlock("no colon").has_value());

  const std::string block =
      "From: A <a@x.com>\r\nTo: b@x.com\r\nSubject: Hi\r\nMessage-ID: <m@x>\r\n"
      "Date: Wed, 15 Jan 2020 10:00:00 +0100";
  auto plain = ParseHeaderBlock(block);
  // Line breaks around the block must not change what is read: a leading one does not end the
  // header early.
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
  // There is no body here; the attachment is known from the header fields alone.
  EXPECT_TRUE(attached->HasAttachments);
  EXPECT_EQ(attached->AttachmentNames, Strings{"report.pdf"});
}

}  // namespace
}  // namespace zc::mail
