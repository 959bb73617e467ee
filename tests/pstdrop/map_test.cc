/*
 * Checks, without a file or a store, the steps that turn a reader's Props into a message: telling
 * the unit of a time, picking out an SMTP address, sorting folders and classes by name, decoding
 * text and removing the subject marker. Most tests are tables of input and expected output. The
 * mapMessage tests then show how these rules combine: which source wins when headers and
 * properties disagree, what fills a gap, and when a message counts as empty. The caller passes in
 * whether the folder is a sent one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "pstdrop/pstdrop.h"
#include "pstdrop/reader.h"

namespace zc::pstdrop {
namespace {

// Becomes the front of RawRef, as in hash + "#pst:Inbox#2097188".
const std::string kHash(64, 'a');
const std::set<std::string> kOwn = {"me@example.com"};

// The number carries no unit, so pstTime chooses one by size, and a value exactly on a tested
// bound belongs to the range below it. For a FILETIME, 133'000'000'000'000'000 less the
// 116'444'736'000'000'000 ticks from 1601 to 1970 leaves 1'655'526'400 seconds after division by
// 10^7. Before 1970 that division must round down: truncating -1 tick to 0 seconds would give
// midnight instead of 23:59:59.
TEST(PstTimeTest, ReadsEachUnitBySize) {
  struct Case {
    int64_t v;
    const char* want;  // RFC 3339 in UTC; empty for no instant
  };
  // Instants of the bounds from Python's datetime, e.g.
  // datetime(1970,1,1) + timedelta(microseconds=110000000000000000).
  const Case cases[] = {
      {0, ""},
      {133'000'000'000'000'000, "2022-06-18T04:26:40Z"},    // FILETIME
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},          // milliseconds
      {1'700'000'000'000'000, "2023-11-14T22:13:20Z"},      // microseconds
      {1'700'000'000, "2023-11-14T22:13:20Z"},              // seconds
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},  // nanoseconds
      {110'000'000'000'000'000, "5455-10-06T03:33:20Z"},    // exactly the bound: microseconds
      {110'000'000'000'000'001, "1949-07-30T19:33:20Z"},    // just above: FILETIME
      {1'000'000'000'000'000'000, "4769-11-16T09:46:40Z"},  // exactly the bound: FILETIME
      {1'000'000'000'000, "33658-09-27T01:46:40Z"},         // exactly the bound: seconds
      {-86'400, "1969-12-31T00:00:00Z"},                    // negative: seconds
      {129131467279515197, "2010-03-15T17:12:07Z"},         // sample1.pst delivery time (pffexport)
      {116444736000000000 - 1, "1969-12-31T23:59:59Z"},     // ticks just before 1970 round down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(util::FormatRFC3339(pstTime(c.v)), c.want);
  }
}

// An '@' alone is not enough: an Exchange path that starts with /o= is refused even when it
// contains one. What is accepted comes back trimmed and in lower case, without a display name, and
// a list gives its first address.
TEST(SmtpishTest, KeepsOnlySMTPAddresses) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Alice@Example.COM ", "alice@example.com"},
      {"Alice <alice@example.com>", "alice@example.com"},
      {"/O=MICROSOFT/OU=NORTHAMERICA/CN=RECIPIENTS/CN=TERRYMAH1", ""},
      {"/o=ExchangeLabs/ou=Exchange@x", ""},
      {"terry mahaffey", ""},
      {"", ""},
      {"   ", ""},
      {"a@b.example, c@d.example", "a@b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(smtpish(c.in), c.want);
  }
}

// The whole name has to match, so "My Sent Items" and "Sent-2" do not count. Case is ignored
// beyond ASCII too, as the Greek capitals show.
TEST(FolderClassTest, SentClassByWholeTrimmedName) {
  struct Case {
    const char* name;
    bool sent;
  };
  const Case cases[] = {
      {" Sent Items ", true},
      {"sent items", true},
      {"Sent", true},
      {"Sent Item", true},
      {"OUTBOX", true},
      {"Απεσταλμένα", true},
      {"ΕΞΕΡΧΌΜΕΝΑ", true},
      {"Sent Messages", false},
      {"Sent-2", false},
      {"Deleted Items", false},
      {"Junk Email", false},
      {"My Sent Items", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSentFolder(c.name), c.sent);
  }
}

// Works as a list of exclusions: a class that is not on it, such as
// IPM.Microsoft.ScheduleData.FreeBusy, is taken as mail, and so is one that could not be read. A
// shared beginning does not decide it: IPM.Post is mail, IPM.Post.Rss is not.
TEST(MessageClassTest, OnlyNamedNonMailClassesArePassedOver) {
  struct Case {
    std::optional<std::string> cls;
    bool mail;
  };
  const Case cases[] = {
      {"IPM.Note", true},
      {"IPM.Note.SMIME.MultipartSigned", true},
      {"IPM.Post", true},
      {"IPM.Microsoft.ScheduleData.FreeBusy", true},
      {std::nullopt, true},
      {"ipm.appointment", true},  // compared exactly
      {"IPM.Appointment", false},
      {"IPM.Schedule.Meeting", false},
      {"IPM.Schedule.Meeting.Request", false},
      {"IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}", false},
      {"IPM.Contact", false},
      {"IPM.AbchPerson", false},
      {"IPM.Task", false},
      {"IPM.Activity", false},
      {"IPM.Post.Rss", false},
      {"IPM.DistList", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls.value_or("<none>"));
    EXPECT_EQ(isMailClass(c.cls), c.mail);
  }
}

// Headers and properties hold different values for the same fields, so each result shows which of
// the two was used.
TEST(MapMessageTest, HeaderBlockWinsOverProperties) {
  Props p;
  p.TransportHeaders =
      "From: Alice <Alice@Example.com>\r\nTo: me@example.com\r\nCc: Bob <bob@example.com>\r\n"
      "Date: Tue, 14 Nov 2023 23:13:20 +0100\r\nMessage-ID: <hdr@example.com>\r\n"
      "References: <root@example.com> <mid@example.com>\r\nSubject: from headers\r\n";
  p.Subject = "Property subject";
  p.SenderEmail = "other@example.com";
  p.InternetMessageID = "<prop@example.com>";
  p.DisplayTo = "someone@example.com";
  p.DeliveryTime = 133'000'000'000'000'000;
  auto m = mapMessage(p, 2097188, "Inbox", false, kOwn, "outlook:me@example.com", kHash);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->From, "alice@example.com");
  EXPECT_EQ(m->To, std::vector<std::string>{"me@example.com"});
  EXPECT_EQ(m->Cc, std::vector<std::string>{"bob@example.com"});
  EXPECT_EQ(m->TS, "2023-11-14T23:13:20+01:00");  // the Date header keeps its offset
  EXPECT_EQ(m->MessageID, "hdr@example.com");
  // The first id in References, which names the start of the thread, so replies at any depth share
  // one key.
  EXPECT_EQ(m->ThreadKey, "root@example.com");
  EXPECT_EQ(m->Subject, "Property subject");  // the property comes first for the subject
  EXPECT_EQ(m->Direction, "in");
  EXPECT_EQ(m->SourceID, "outlook:me@example.com");
  EXPECT_EQ(m->RawRef, kHash + "#pst:Inbox#2097188");
}

TEST(MapMessageTest, PropertiesFillWhatHeadersLack) {
  Props p;
  p.Subject = "  Lunch?  ";
  p.SenderEmail = "Me@Example.com";
  p.InternetMessageID = "  <prop@example.com> ";
  p.DisplayTo = "a@example.com; ";
  p.DisplayCc = "c@example.com";
  // DeliveryTime stays unset, so that this value is the one used.
  p.SubmitTime = 133'000'000'000'000'000;
  p.InReplyTo = "<parent@example.com>";
  p.Body = "\r\n hello \r\n";
  p.AttachmentNames = {"a.pdf", "b.txt"};
  // The sent flag is false in spite of the folder's name, so that "out" below rests on the sender.
  auto m = mapMessage(p, 7, " Sent Items ", false, kOwn, "s", kHash);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Subject, "Lunch?");
  EXPECT_EQ(m->From, "me@example.com");
  EXPECT_EQ(m->Direction, "out");  // own sender
  EXPECT_EQ(m->MessageID, "prop@example.com");
  EXPECT_EQ(m->Cc, std::vector<std::string>{"c@example.com"});
  EXPECT_EQ(m->TS, "2022-06-18T04:26:40Z");  // submit time when there is no delivery time
  // Without References, the id of the message replied to serves as the key.
  EXPECT_EQ(m->ThreadKey, "parent@example.com");
  EXPECT_EQ(m->BodyText, "hello");
  EXPECT_TRUE(m->HasAttachments);
  EXPECT_EQ(m->AttachmentNames, (std::vector<std::string>{"a.pdf", "b.txt"}));
  EXPECT_EQ(m->RawRef, kHash + "#pst: Sent Items #7");  // the name as the reader gives it
}

// An Exchange path gives no SMTP address, so From is empty and cannot be compared with the own
// addresses. The folder then decides: the same message is "out" in Sent Items and "in" elsewhere.
TEST(MapMessageTest, ExchangeSenderTakesDirectionFromFolder) {
  Props p;
  p.SenderEmail = "/O=MICROSOFT/OU=NORTHAMERICA/CN=RECIPIENTS/CN=TERRYMAH1";
  p.Subject = "status";
  struct Case {
    const char* folder;
    const char* direction;
  };
  const Case cases[] = {{"Sent Items", "out"}, {"Inbox", "in"}, {"Deleted Items", "in"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto m = mapMessage(p, 1, c.folder, isSentFolder(c.folder), kOwn, "s", kHash);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->From, "");
    EXPECT_EQ(m->Direction, c.direction);
  }
}

TEST(MapMessageTest, BodyTopicAndEmptiness) {
  {
    SCOPED_TRACE("HTML only");
    Props p;
    p.Subject = "x";
    p.BodyHTML = "<html><head><style>p{}</style></head><body><p>Hello&nbsp;<b>world</b></p></body></html>";
    auto m = mapMessage(p, 1, "Inbox", false, kOwn, "s", kHash);
    ASSERT_TRUE(m);
    // The style element leaves no text, and &nbsp; stays a no-break space (U+00A0) instead of
    // turning into a plain one.
    EXPECT_EQ(m->BodyText, "Hello\u00a0world");
  }
  {
    SCOPED_TRACE("blank topic: the subject is the thread basis");
    Props p;
    p.Subject = "Re: Plans";
    p.ConversationTopic = "   ";
    auto m = mapMessage(p, 1, "Inbox", false, kOwn, "s", kHash);
    ASSERT_TRUE(m);
    // "Re: " is removed and the rest put in lower case, so a reply falls into the same thread as
    // the message it answers.
    EXPECT_EQ(m->ThreadKey, "subj:plans");
    p.ConversationTopic = "Budget";
    m = mapMessage(p, 1, "Inbox", false, kOwn, "s", kHash);
    ASSERT_TRUE(m);
    // A topic that is not blank goes before the subject, which is still "Re: Plans" here.
    EXPECT_EQ(m->ThreadKey, "subj:budget");
  }
  {
    SCOPED_TRACE("nothing at all");
    Props p;
    // A recipient and a date do not save a message from being empty, and the body below is nothing
    // once trimmed.
    p.DisplayTo = "me@example.com";
    p.DeliveryTime = 133'000'000'000'000'000;
    p.Body = " \r\n ";
    auto m = mapMessage(p, 1, "Inbox", false, kOwn, "s", kHash);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), "empty message (no sender, subject, body, or id)");
  }
  {
    SCOPED_TRACE("no attachments");
    Props p;
    p.Subject = "x";
    auto m = mapMessage(p, 1, "Inbox", false, kOwn, "s", kHash);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->HasAttachments);
    // With neither a delivery nor a submit time, the time stays empty; no date is made up.
    EXPECT_EQ(m->TS, "");
  }
}

TEST(DecodeCodepageTest, DecodesToValidUTF8) {
  struct Case {
    // A std::string and not a char pointer, because some inputs contain zero bytes; those are
    // built with an explicit length, as a plain literal would end at the first one.
    std::string in;
    uint32_t cp;
    std::string want;
  };
  const Case cases[] = {
      {"It\x92s", 1252, "It\u2019s"},
      {"It\x92s", 20127, "It\u2019s"},  // us-ascii text with windows-1252 quotes
      {"caf\xc3\xa9", 65001, "caf\u00e9"},
      {"bad \xff end", 65001, "bad \ufffd end"},
      {"bad \xff end", 0, "bad \ufffd end"},  // no code page: UTF-8
      {"\xcf\xf0\xe8\xe2\xe5\xf2", 1251, "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"\x82\xb1\x82\xf1", 932, "\u3053\u3093"},
      {std::string("h\0i\0", 4), 1200, "hi"},
      {std::string("\x00\xd8x\0", 4), 1200, "\ufffdx"},  // lone surrogate
      {"\xe9t\xe9", 28591, "\u00e9t\u00e9"},
      // U+0000 is dropped, whatever the code page.
      {std::string("a\0b", 3), 65001, "ab"},
      {std::string("a\0\0\0b\0", 6), 1200, "ab"},
  };
  // In the last case the bytes pair up, low byte first, as 'a', U+0000 and 'b'; the middle
  // character is dropped after decoding, which leaves "ab".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(DecodeCodepage(c.in, c.cp), c.want);
  }
}

// The marker is \x01 at the very start together with the one character after it, whatever that is
// and however many bytes it takes. A \x01 further on is left alone, and a lone \x01 gives an empty
// subject.
TEST(SubjectMarkerTest, RemovesMarkerAndItsLengthCharacter) {
  struct Case {
    std::string in, want;
  };
  // The "FW:" literal is split because F is a hex digit: written in one piece, \x05F would be read
  // as a single escape.
  const Case cases[] = {
      {"\x01\x01Here is a sample message", "Here is a sample message"},
      {"\x01\x05"
       "FW: original email",
       "FW: original email"},
      {"\x01\u00e9Re: x", "Re: x"},  // a marker character of two bytes
      {"\x01", ""},
      {"plain", "plain"},
      {"a\x01\x01", "a\x01\x01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripSubjectMarker(c.in), c.want);
  }
}

}  // namespace
}  // namespace zc::pstdrop
