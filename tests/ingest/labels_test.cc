/*
 * Follows Gmail's label header from text to stored rows. The first test splits a header value into
 * labels, the second turns a raw message into a class, and the last sends a zipped takeout through
 * a drop, a sink and a store to see what that class does. Excluded messages are counted but not
 * stored, and a sent label makes a message outgoing even when its sender is not an own address.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ingest/gmail_labels.h"
#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "store/store.h"
#include "testutil/archive.h"
#include "testutil/testutil.h"

namespace zc::ingest {
namespace {

using Labels = std::vector<std::string>;

TEST(GmailLabelsTest, SplitsCommasOutsideQuotes) {
  struct Case {
    std::string value;
    Labels want;
  };
  // Blanks around a label are trimmed and the empty piece after a last comma is dropped, so " Sent
  // , Opened ," gives two labels. An escaped quote does not end the quoted part, and an unclosed
  // quote runs to the end of the value, commas included.
  const Case cases[] = {
      {"Inbox,Important,Category Promotions", {"Inbox", "Important", "Category Promotions"}},
      {"\"Work, 2020\",Spam", {"Work, 2020", "Spam"}},
      {" Sent , Opened ,", {"Sent", "Opened"}},
      {"\"say \\\"hi\\\", then\",Inbox", {"say \"hi\", then", "Inbox"}},
      {"=?UTF-8?B?R2VzZW5kZXQ=?=,Inbox", {"Gesendet", "Inbox"}},
      {"Projekte/2024,Gesendet", {"Projekte/2024", "Gesendet"}},
      {"", {}},
      {"\"unclosed, quote", {"unclosed, quote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SplitGmailLabels(c.value), c.want);
  }
}

TEST(GmailLabelsTest, ClassOfAMessageByItsLabelHeader) {
  struct Case {
    std::string name, raw;
    LabelClass want;
  };
  // Labels are compared whole, after splitting: the quoted "Spam, reported" is one label and no
  // spam mark. Sent items is not Gmail's sent label here, although the folder name of that wording
  // counts as sent. The header must start its own line and stand before the first blank line.
  const Case cases[] = {
      {"inbox", "X-Gmail-Labels: Inbox,Important\nSubject: a\n\nb\n", LabelClass::Other},
      {"sent", "X-Gmail-Labels: Sent,Opened\n\nb\n", LabelClass::Sent},
      {"spam", "X-Gmail-Labels: Spam,Unread\n\nb\n", LabelClass::Excluded},
      {"trash beats sent", "X-Gmail-Labels: Sent,Trash\n\nb\n", LabelClass::Excluded},
      {"quoted, with a comma", "X-Gmail-Labels: \"Clients, old\",\"Trash\"\n\nb\n", LabelClass::Excluded},
      {"a user label holding a name", "X-Gmail-Labels: \"Spam, reported\",Sent items\n\nb\n",
       LabelClass::Other},
      {"German", "X-Gmail-Labels: Gesendet\n\nb\n", LabelClass::Sent},
      {"French", "X-Gmail-Labels: Boîte de réception,Corbeille\n\nb\n", LabelClass::Excluded},
      {"Russian, other case", "X-Gmail-Labels: ОТПРАВЛЕННЫЕ\n\nb\n", LabelClass::Sent},
      {"British bin", "X-Gmail-Labels: Bin\n\nb\n", LabelClass::Excluded},
      {"name in any case, CR LF", "Subject: a\r\nx-gmail-labels: spam\r\n\r\nb\r\n", LabelClass::Excluded},
      {"folded", "X-Gmail-Labels: Inbox,Important,\n Category Updates,Spam\nSubject: a\n\nb\n",
       LabelClass::Excluded},
      {"no header", "Subject: a\n\nb\n", LabelClass::Other},
      {"only in the body", "Subject: a\n\nX-Gmail-Labels: Spam\n", LabelClass::Other},
      {"another header's value", "Subject: X-Gmail-Labels: Spam\n\nb\n", LabelClass::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClassByLabels(c.raw), c.want);
  }
}

// One takeout message from `from` with Message-ID <id@x> and, when not
// empty, the label header line `labels` (without its line feed).
std::string takeoutMessage(const std::string& id, const std::string& from, const std::string& labels) {
  std::string m = "From 1234567890@xxx Thu Mar 13 09:12:44 +0000 2025\n";
  // Adding the line feed for an empty label line would put a blank line at the top and end the
  // headers before From and Subject.
  if (!labels.empty()) m += labels + "\n";
  return m + "From: " + from + "\nSubject: " + id + "\nMessage-ID: <" + id + "@x>\n\nbody of " + id + "\n\n";
}

// Senders are chosen so that direction shows the label at work: the alias is outgoing with a sent
// label and incoming without one.
TEST(GmailLabelsTest, ATakeoutLeavesOutSpamAndTrashAndFilesSentMailAsSent) {
  const std::string alias = "Me <me.alias@example.net>";  // not among the own addresses
  const std::string other = "Other <other@example.org>";
  const std::string all =
      takeoutMessage("inbox", other, "X-Gmail-Labels: Inbox,Important,\"Clients, 2024\"") +
      takeoutMessage("spam", other, "X-Gmail-Labels: Spam,Unread") +
      takeoutMessage("sent-alias", alias, "X-Gmail-Labels: Sent,Opened") +
      takeoutMessage("sent-de", alias, "X-Gmail-Labels: =?UTF-8?Q?Gesendet?=") +
      takeoutMessage("trash-quoted", other, "X-Gmail-Labels: \"Projects, old\",\"Trash\"") +
      takeoutMessage("papierkorb", other, "X-Gmail-Labels: Papierkorb,Posteingang") +
      takeoutMessage("folded-spam", other, "X-Gmail-Labels: Inbox,\n Spam") +
      takeoutMessage("user-label", other, "X-Gmail-Labels: \"Spam, reported\",Sent items") +
      takeoutMessage("no-labels", alias, "") +
      // A body that quotes another message's labels.
      "From 1234567890@xxx Thu Mar 13 09:12:44 +0000 2025\nX-Gmail-Labels: Inbox\nFrom: " + other +
      "\nSubject: quoted-in-body\nMessage-ID: <quoted@x>\n\n> X-Gmail-Labels: Spam\nX-Gmail-Labels: Spam\n\n";
  // A plain mbox without the header beside it: untouched.
  const std::string plain = takeoutMessage("plain", alias, "");

  testutil::TempDir dir;
  const std::string zip = dir / "takeout-20250313.zip";
  testutil::WriteArchive(
      zip, {{"Takeout/Mail/All mail Including Spam and Trash.mbox", all}, {"Takeout/Mail/Plain.mbox", plain}},
      testutil::ArchiveFormat::kZip, false);
  auto st = store::Open(dir / "orvel.db");
  ASSERT_TRUE(st) << st.error().Message();
  auto d = mbox::OpenDrop(zip);
  ASSERT_TRUE(d) << d.error().Message();
  Sink sink(*st, 0, "gmail:me@example.com", {"me@example.com"});
  // Taken before the run and read after it, so it has to refer to the sink's own result; a copy
  // made here would still show the state before any message.
  const Result& res = sink.Res();
  ASSERT_TRUE(ingest::Run(sink, *d));

  // Eleven messages go in, ten from the first mbox and one from the second. Spam, trash-quoted,
  // papierkorb and folded-spam are left out, which leaves seven new ones.
  EXPECT_EQ(res.Excluded, 4);
  EXPECT_EQ(res.New, 7);
  EXPECT_EQ(res.Skipped, 0);
  // Left out on purpose: the run is not taken for incomplete.
  EXPECT_EQ(res.FirstErr, "");
  // In a fresh store rowid follows the order of insertion, so this also checks that messages keep
  // their order within an mbox and that Plain.mbox is read second.
  const auto got =
      testutil::StoreQuery(st->DB.get()).Rows("SELECT subject, direction FROM messages ORDER BY rowid");
  // The user-label and quoted-in-body rows matter as much as the missing ones: matching on part of
  // a label, or reading labels from the body, would drop them.
  const std::vector<std::vector<std::string>> want = {
      {"inbox", "in"},     {"sent-alias", "out"},    {"sent-de", "out"}, {"user-label", "in"},
      {"no-labels", "in"}, {"quoted-in-body", "in"}, {"plain", "in"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace zc::ingest
