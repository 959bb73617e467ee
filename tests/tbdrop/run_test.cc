/*
 * Runs the Thunderbird collector end to end over a fake home directory and checks what lands in
 * the store and what the report says. A test lays out mbox files and maildir folders in a tree,
 * discovers profiles from it, then passes them through one ingest sink per run into a store that
 * outlives the run. Row order, raw references, report lines and the sink's totals are then
 * compared with literal values. Because the store is kept between runs, a second run in the same
 * test sees the messages and folder marks that the first left behind.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "collect/collect.h"
#include "store/store.h"
#include "tbdrop/collect_stores.h"
#include "tbdrop/discover.h"
#include "tbdrop/tree.h"
#include "testutil/store_test.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::tbdrop {
namespace {

using testtree::Tree;

constexpr const char* kSource = "thunderbird:me@example.com";
const std::string kSrv = "Library/Thunderbird/Profiles/p/ImapMail/imap.example.org/";

// SHA-256 of the fixture files and of the maildir messages below, from sha256sum.
constexpr std::string_view kTikaComplexHash =
    "c07ad5e7af40a6dcc2b8f96c65cd55455748cc19f24ed7e2fd32ac6340f3b2cf";
constexpr std::string_view kPercevalComplexHash =
    "90afd557725d675f45fc0a48b8fa9971a8a96aadadfd279fc889f5450299fe7d";
// The sender is not in the fixture's own addresses and the recipient is, so the headers alone
// point to incoming mail. Only lying in a sent-class folder can turn its direction to "out". The
// hash below is over these exact bytes: any edit here needs a new one.
constexpr std::string_view kDelegateMsg =
    "From: Other <other@example.org>\nTo: me@example.com\nSubject: sent by a delegate\n"
    "Message-ID: <sent-1@example.org>\n\nhello\n";
constexpr std::string_view kDelegateHash = "ed2b36cba35a7836d68f1f2c3a0b1eac636ecd019e69ebb669c2c170db989dfe";
constexpr std::string_view kFreshMsg =
    "From: Me <me@example.com>\nSubject: fresh\nMessage-ID: <sent-2@example.org>\n\nnew\n";
constexpr std::string_view kFreshHash = "f78beb40c0be042c4147de410112ef0e2438c0ee1e89fa19993c3619053df5f5";

struct Row {
  std::string direction, from, subject, raw_ref;
};

// Reads back in rowid order, which is insertion order here, so the tests can use the position of a
// row to prove which folder was read first.
std::vector<Row> rows(store::Store& s) {
  std::vector<Row> out;
  for (const auto& r :
       testutil::StoreQuery(s.DB.get())
           .Rows("SELECT direction, from_addr, subject, raw_ref FROM messages ORDER BY rowid")) {
    out.push_back({r[0], r[1], r[2], r[3]});
  }
  return out;
}

// One message per entry, each with its own Message-ID and an optional
// X-Mozilla-Status value.
std::string mboxOf(const std::vector<std::pair<std::string, std::string>>& msgs) {
  std::string out;
  for (const auto& [id, status] : msgs) {
    out += "From - Thu Mar 13 09:12:44 2025\n";
    // The status goes directly after the separator line, as the first header. An empty status
    // leaves the header out altogether, which differs from a status of 0000.
    if (!status.empty()) out += "X-Mozilla-Status: " + status + "\n";
    out += "From: Other <other@example.org>\nSubject: " + id + "\nMessage-ID: <" + id +
           "@example.org>\n\nbody\n\n";
  }
  return out;
}

class TbRunTest : public testutil::StoreTest {
 protected:
  // Scans the tree afresh on each call. Tests that alter files after discovery keep the earlier
  // result instead, so the run meets a list that no longer matches the disk.
  std::vector<Profile> discover() { return DiscoverIn({t_.profiles()}, "", LocalFolders::Skip); }

  // The run, with its store results as the commands print them.
  ErrorOr<void> run(const std::vector<Profile>& profiles, ingest::Result* res,
                    std::vector<std::string>* lines, const ingest::Progress& progress = nullptr) {
    // A new sink per call starts the counts and the first error from nothing, while store_ carries
    // over. That is how a second run can show zero new messages against a store that is already
    // filled.
    ingest::Sink sink(store_, 0, kSource, own_, progress);
    // The qualified name is needed: inside a fixture, plain Run would find the private member of
    // testing::Test. The totals are copied out before the error check, so a failed run still fills
    // res, but its folder lines are not added.
    auto got = tbdrop::Run(sink, profiles);
    *res = sink.Res();
    if (!got) return Fail(got.error());
    for (const ingest::FolderResult& s : sink.Folders()) lines->push_back(collect::FolderLine(s));
    return {};
  }

  Tree t_;
  std::set<std::string> own_{"me@example.com"};
};

// The wanted values turn on bit 0x0008 of the hex number: 0009 is 8+1 and 000B is 8+2+1, so both
// count as expunged, while 0001 lacks the bit. A value that cannot be read as hex keeps the
// message, so a doubtful header never loses mail.
TEST(NotExpungedTest, MozillaStatusBit) {
  const std::string pad(4096, 'x');
  struct Case {
    std::string name, raw;
    bool want;
  };
  // The two long cases sit on either side of the 4,096-byte limit. In the outer one the header
  // starts at 9 + 4096 + 1 = 4106, out of reach. In the inner one 4072 filler bytes and a line
  // feed make 4073, and the 23 bytes of the status line end exactly at 4096.
  const std::vector<Case> cases = {
      {"0009", "X-Mozilla-Status: 0009\nSubject: a\n\nb\n", false},
      {"0001", "X-Mozilla-Status: 0001\nSubject: a\n\nb\n", true},
      {"lower-case name, 000B", "x-mozilla-status: 000B\n\nb\n", false},
      {"no blank, one digit", "Subject: a\nX-Mozilla-Status:8\n\nb\n", false},
      {"tab before the value", "X-Mozilla-Status:\t0008\n\nb\n", false},
      {"no header", "Subject: a\n\nb\n", true},
      {"Status2 only", "X-Mozilla-Status2: 00000008\n\nb\n", true},
      {"not at a line start", "Subject: X-Mozilla-Status: 0008\n\nb\n", true},
      {"first match counts", "X-Mozilla-Status: 0001\nX-Mozilla-Status: 0008\n\nb\n", true},
      {"no hex digits", "X-Mozilla-Status: zz08\n\nb\n", true},
      {"past byte 4,096", "Subject: " + pad + "\nX-Mozilla-Status: 0009\n\nb\n", true},
      {"just inside 4,096", std::string(4096 - 24, 'y') + "\nX-Mozilla-Status: 0009\n", false},
      // Only the message's own header block counts, not a body that quotes one.
      {"in the body", "Subject: a\n\nX-Mozilla-Status: 0009\n", true},
      {"in the body, CR LF", "Subject: a\r\n\r\nX-Mozilla-Status: 0009\r\n", true},
      {"no header block at all", "\nX-Mozilla-Status: 0009\n", true},
      {"last header line, CR LF", "Subject: a\r\nX-Mozilla-Status: 0009\r\n\r\nb\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notExpunged(c.raw), c.want);
  }
}

TEST_F(TbRunTest, StoresOfAProfileInOrderWithLinesRefsAndDirections) {
  t_.file(kSrv + "INBOX", testutil::ReadFile(testutil::Fixture("mbox/tika-complex.mbox")));
  // Neither this index file nor the .sbd directory may show up as a folder of its own: the
  // expected lines have no entry for the first, and show the second as INBOX/Projects.
  t_.file(kSrv + "INBOX.msf", "");
  t_.file(kSrv + "INBOX.sbd/Projects",
          testutil::ReadFile(testutil::Fixture("mbox/perceval-mbox_complex.mbox")));
  // A folder file is mbox text whatever its name: never taken for an archive.
  t_.file(kSrv + "Backup.zip", mboxOf({{"zipped", ""}}));
  t_.file(kSrv + "Trash", mboxOf({{"deleted", ""}}));
  t_.dir(kSrv + "Sent/tmp");
  // The file in new has the lower timestamp, yet the rows expected below put the one from cur
  // first. The order thus comes from reading cur before new, not from sorting the names across
  // both.
  t_.file(kSrv + "Sent/new/1700000001.M1P1.host", kFreshMsg);
  t_.file(kSrv + "Sent/cur/1700000002.M2P2.host:2,S", kDelegateMsg);
  // A directory inside new is not a message and is not descended into. If it were, the count for
  // Sent would be 3 and the total 9.
  t_.dir(kSrv + "Sent/new/subdir");
  t_.file(kSrv + "Sent/new/subdir/inner", "Subject: never read\n\nx\n");

  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(discover(), &res, &lines));

  const std::vector<std::string> want_lines = {
      "✓ imap.example.org/Backup.zip              +1 messages",
      "✓ imap.example.org/INBOX                   +3 messages",
      "✓ imap.example.org/INBOX/Projects          +2 messages",
      "✓ imap.example.org/Sent                    +2 messages",
      "· imap.example.org/Trash                   excluded (deleted/junk-class folder — never collected)",
  };
  ASSERT_EQ(lines.size(), want_lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i], want_lines[i]);
  }
  // 1 from Backup.zip, 3 from INBOX, 2 from Projects and 2 from Sent. Trash adds nothing, not even
  // to the skipped count.
  EXPECT_EQ(res.New, 8);
  EXPECT_EQ(res.Dup, 0);
  EXPECT_EQ(res.Skipped, 0);
  EXPECT_EQ(res.FirstErr, "");

  // The account's sent-class folder is read first; the report keeps the
  // folders' order.
  std::vector<Row> got = rows(store_);
  // Stops here on a wrong count, since the fixed indexes and the erase below would otherwise run
  // past the end.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[2].subject, "zipped");
  // An mbox reference is 64 hex digits of the file's hash, then # and the byte offset of the
  // message, here 0. No hash is pinned for this generated file, so only the shape is checked and
  // the row is dropped to line the others up with want_refs.
  EXPECT_EQ(got[2].raw_ref.size(), 64u + 2u);
  EXPECT_EQ(got[2].raw_ref.substr(64), "#0");
  got.erase(got.begin() + 2);
  const std::string tika(kTikaComplexHash), perceval(kPercevalComplexHash);
  const std::vector<std::string> want_refs = {
      std::string(kDelegateHash) + "#maildir:1700000002.M2P2.host:2,S",
      std::string(kFreshHash) + "#maildir:1700000001.M1P1.host",
      tika + "#0",
      tika + "#3815",
      tika + "#9116",
      perceval + "#0",
      perceval + "#2496"};
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].raw_ref, want_refs[i]);
  }
  EXPECT_EQ(got[2].direction, "in");
  // The sent-class folder makes a delegate's message the user's own.
  EXPECT_EQ(got[0].from, "other@example.org");
  EXPECT_EQ(got[0].direction, "out");
  EXPECT_EQ(got[1].direction, "out");

  // Unchanged stores are not read again on a second run: nothing new and
  // nothing found again.
  ingest::Result again;
  std::vector<std::string> lines2;
  ASSERT_TRUE(run(discover(), &again, &lines2));
  EXPECT_EQ(again.New, 0);
  EXPECT_EQ(again.Dup, 0);
  // Excluded folders start with a different mark and have no count, so only the lines of collected
  // folders are checked.
  for (const std::string& l : lines2) {
    if (l.rfind("✓", 0) == 0) {
      EXPECT_NE(l.find(" +0 messages"), std::string::npos) << l;
    }
  }
}

TEST_F(TbRunTest, GmailSentMailIsReadBeforeAllMailSoItsCopyIsTheUsers) {
  // Gmail through IMAP: every message is in All Mail too, and a message
  // sent from an address not given as the user's own is the user's only
  // because it lies in Sent Mail. A second account's Sent is read before
  // that account's other folders only.
  const std::string gmail = "Library/Thunderbird/Profiles/p/ImapMail/imap.gmail.com/";
  const std::string sent_by_alias =
      "From - Thu Mar 13 09:12:44 2025\nFrom: Me <me.alias@example.net>\nSubject: sent\n"
      "Message-ID: <sent@x>\n\nhi\n\n";
  // The id "inbox" is used again in All Mail, so one of the two duplicates expected below is this
  // message and the other is the sent one.
  t_.file(gmail + "INBOX", mboxOf({{"inbox", ""}}));
  // An empty file beside its .sbd directory is only a parent for subfolders: the expected report
  // has no line for it.
  t_.file(gmail + "[Gmail]", "");
  t_.file(gmail + "[Gmail].sbd/All Mail", mboxOf({{"inbox", ""}}) + sent_by_alias);
  t_.file(gmail + "[Gmail].sbd/Sent Mail", sent_by_alias);
  t_.file(gmail + "[Gmail].sbd/Papierkorb", mboxOf({{"binned", ""}}));
  t_.file(kSrv + "Archive", mboxOf({{"archived", ""}}));
  t_.file(kSrv + "Sent", mboxOf({{"sent-elsewhere", ""}}));

  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(discover(), &res, &lines));
  const std::vector<std::string> want_lines = {
      "✓ imap.example.org/Archive                 +1 messages",
      "✓ imap.example.org/Sent                    +1 messages",
      "✓ imap.gmail.com/INBOX                     +1 messages",
      "✓ imap.gmail.com/[Gmail]/All Mail          +0 messages",
      "· imap.gmail.com/[Gmail]/Papierkorb        excluded (deleted/junk-class folder — never collected)",
      "✓ imap.gmail.com/[Gmail]/Sent Mail         +1 messages",
  };
  EXPECT_EQ(lines, want_lines);
  // Stored once each: sent-elsewhere, archived, sent and inbox. All Mail holds copies of the last
  // two, which gives Dup 2 and +0 on its line. Were All Mail read before Sent Mail, the alias
  // message would be stored from there first and be taken as incoming.
  EXPECT_EQ(res.New, 4);
  EXPECT_EQ(res.Dup, 2);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Row& r : rows(store_)) got.emplace_back(r.subject, r.direction);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"sent-elsewhere", "out"}, {"archived", "in"}, {"sent", "out"}, {"inbox", "in"}};
  EXPECT_EQ(got, want);
}

TEST_F(TbRunTest, ExpungedMessagesAreLeftOut) {
  t_.file(kSrv + "INBOX", mboxOf({{"gone", "0009"}, {"kept", "0001"}, {"none", ""}, {"lower", ""}}));
  // The last one carries the mark in a lower-case header name.
  std::string lower = mboxOf({{"lower-gone", ""}});
  // Inserted after the first line feed, so that it follows the "From - " separator and becomes a
  // header of the message. Put before it, the line would lie outside the message.
  lower.insert(lower.find('\n') + 1, "x-mozilla-status: 000B\n");
  t_.file(kSrv + "Other", lower);
  t_.dir(kSrv + "Maildir/cur");
  t_.file(kSrv + "Maildir/new/a", "X-Mozilla-Status: 0008\nSubject: gone\nMessage-ID: <md-gone@x>\n\nb\n");
  t_.file(kSrv + "Maildir/new/b", "X-Mozilla-Status: 0000\nSubject: kept\nMessage-ID: <md-kept@x>\n\nb\n");

  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(discover(), &res, &lines));
  std::vector<std::string> subjects;
  for (const Row& r : rows(store_)) subjects.push_back(r.subject);
  // The first three come from INBOX and the last "kept" from the maildir. Their Message-IDs
  // differ, so the equal subjects do not make them duplicates. Expunged messages are left out
  // silently: Skipped stays 0.
  EXPECT_EQ(subjects, (std::vector<std::string>{"kept", "none", "lower", "kept"}));
  EXPECT_EQ(res.Skipped, 0);
  EXPECT_EQ(res.FirstErr, "");
}

TEST_F(TbRunTest, ParseFailuresAreCountedAndTheFirstFolderNoted) {
  // A valid separator followed by a header line without a colon: the mbox splits correctly and the
  // failure belongs to this one message, so a1 before it is still stored.
  const std::string bad = "From - x\nno colon here\n\nbody\n\n";
  t_.file(kSrv + "A", mboxOf({{"a1", ""}}) + bad);
  t_.file(kSrv + "B", mboxOf({{"b1", ""}}));
  t_.dir(kSrv + "C/cur");
  t_.file(kSrv + "C/new/bad", "no colon either\n\nbody\n");

  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(discover(), &res, &lines));
  EXPECT_EQ(res.New, 2);
  EXPECT_EQ(res.Skipped, 2);
  // The offset is that of the separator line of the bad message, which equals the length of all
  // that precedes it: 32 + 32 + 12 + 29 + 7 = 112 bytes for a1.
  const size_t offset = mboxOf({{"a1", ""}}).size();
  EXPECT_EQ(res.FirstErr, "imap.example.org/A at offset " + std::to_string(offset) +
                              ": malformed header line: no colon here");

  // A maildir failure names the folder and the file.
  ingest::Result only_c;
  std::vector<std::string> lines_c;
  std::vector<Profile> profiles = discover();
  // Drops A and B, leaving C first in line to report an error. This relies on stores being listed
  // in name order, and on C being read again although the previous run already went through it.
  profiles[0].Stores.erase(profiles[0].Stores.begin(), profiles[0].Stores.begin() + 2);
  ASSERT_TRUE(run(profiles, &only_c, &lines_c));
  EXPECT_EQ(only_c.FirstErr, "imap.example.org/C/bad: malformed header line: no colon either");
}

TEST_F(TbRunTest, StoreVanishingOrShrinkingMidRun) {
  // Enough large messages that the first file is still being read when
  // the first batch commits.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 1500; ++i) many.push_back({"m" + std::to_string(i), ""});
  std::string big = mboxOf(many);
  const std::string filler = "\n" + std::string(2000, 'z') + "\n";
  // Puts 2002 bytes after each "body" line, about 3 MB over 1500 messages. The next search starts
  // just past the inserted text; starting at the same place would find the same match forever.
  for (size_t at = big.find("body\n"); at != std::string::npos;
       at = big.find("body\n", at + filler.size() + 5)) {
    big.insert(at + 5, filler);
  }
  const std::string first = t_.file(kSrv + "A", big);
  const std::string second = t_.file(kSrv + "B", mboxOf({{"b1", ""}}));
  t_.file(kSrv + "C", mboxOf({{"c1", ""}}));
  // Discovery must come before the run, so that B is still on the list when the callback deletes
  // it.
  const std::vector<Profile> profiles = discover();

  bool done = false;
  // Called as progress from within the run, which makes the change land while A is being read. The
  // flag limits it to one time, and the ASSERT on it after the run proves that the change really
  // happened.
  auto cut = [&](int64_t, int64_t, int64_t) {
    if (done) return;
    done = true;
    ::truncate(first.c_str(), static_cast<off_t>(big.size() / 2));
    std::filesystem::remove(second);
  };
  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(profiles, &res, &lines, cut));
  ASSERT_TRUE(done);
  // The lower bound shows that what was read before the cut is kept. All of A plus c1 would be
  // 1501, so staying below that shows that A lost at least one message.
  EXPECT_GE(res.New, 500);
  EXPECT_LT(res.New, 1500 + 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("✗ imap.example.org/B", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("open failed: open "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "✓ imap.example.org/C                       +1 messages");
  // The folder changed while it was read: its last message, cut by the
  // change, is left for the next run, and that is the run's first note.
  EXPECT_NE(lines[0].find("; last message left for the next run"), std::string::npos) << lines[0];
  EXPECT_EQ(res.FirstErr,
            "imap.example.org/A: last message left for the next run (the folder is still being written)");
}

TEST_F(TbRunTest, AStoreErrorStopsTheRunWithNoBatchOpen) {
  t_.file(kSrv + "A", mboxOf({{"a1", ""}}));
  t_.file(kSrv + "B", mboxOf({{"b1", ""}}));
  const std::vector<Profile> profiles = discover();
  ingest::Result res;
  std::vector<std::string> lines;
  // Stores a1 alone first, by handing over a profile with just the first store. The failing run
  // then has one earlier row that must survive.
  ASSERT_TRUE(run({Profile{profiles[0].Dir, {}, {profiles[0].Stores[0]}}}, &res, &lines));
  // A TEMP trigger belongs to this connection, which is the one the sink writes through, and
  // leaves the database file's schema alone. It refuses b1 only, so the failure comes in the
  // second folder, after A has been dealt with.
  ASSERT_EQ(sqlite3_exec(store_.DB.get(),
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.subject = 'b1' BEGIN "
                         "SELECT RAISE(ABORT, 'refused'); "
                         "END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // run() appends, so the line from the first run has to go before the check that a failed run
  // adds none.
  lines.clear();
  auto r = run(profiles, &res, &lines);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("refused"), std::string::npos) << r.error().Message();
  // A's message is a duplicate; B's insert fails, and the error is all the
  // run gives back.
  EXPECT_TRUE(lines.empty());
  // SQLite reports autocommit as 1 only outside a transaction, so this shows that the failed batch
  // was ended and the connection can be used again.
  EXPECT_EQ(sqlite3_get_autocommit(store_.DB.get()), 1);
  EXPECT_EQ(rows(store_).size(), 1u);
}

TEST_F(TbRunTest, OddMaildirFilesAreHandledWithoutHanging) {
  t_.dir(kSrv + "Box/cur");
  t_.dir(kSrv + "Box/new");
  // A pipe with no writer: an ordinary blocking open for reading would wait on it forever. This is
  // the entry that could hang the run.
  ASSERT_EQ(mkfifo(t_.path(kSrv + "Box/cur/pipe").c_str(), 0600), 0);
  t_.file(kSrv + "Box/cur/empty", "");
  std::filesystem::create_symlink("/nonexistent/x", t_.path(kSrv + "Box/cur/dangling"));
  // 100 MB: kept up to the size cap of one message, hashed whole.
  const std::string huge = t_.file(kSrv + "Box/new/huge", "Subject: huge\nMessage-ID: <huge@x>\n\n");
  // Grows the file with zero bytes, which takes little real disk space on file systems with sparse
  // files. The reference below must cover all 100,000,000 bytes, even though the stored message is
  // capped.
  ASSERT_EQ(::truncate(huge.c_str(), 100'000'000), 0);

  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(discover(), &res, &lines));
  EXPECT_EQ(lines, std::vector<std::string>{"✓ imap.example.org/Box                     +1 messages"});
  const std::vector<Row> got = rows(store_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "huge");
  // sha256sum of the same 100,000,000 bytes.
  EXPECT_EQ(got[0].raw_ref, "9fc98cbe3c4a6426d9cb013f8ce502e95c1994f650e015e46c7d8ac598d190a7#maildir:huge");
}

TEST_F(TbRunTest, UnreadableFilesAndFolders) {
  const std::string locked = t_.file(kSrv + "A", mboxOf({{"a1", ""}}));
  t_.dir(kSrv + "Box/cur");
  const std::string md = t_.file(kSrv + "Box/new/locked", "Subject: locked\nMessage-ID: <locked@x>\n\nb\n");
  t_.file(kSrv + "Box/new/open", "Subject: open\nMessage-ID: <open@x>\n\nb\n");
  // Taken while both files are still readable, so that the permission errors arise in the run and
  // not in discovery.
  const std::vector<Profile> profiles = discover();
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(md.c_str(), 0), 0);

  // Two runs into one store, as the process that read the files saw them
  // (that process opens a store of its own): the second after the maildir
  // file became readable. Each run gives its lines, skipped count and first
  // error.
  std::string why;
  // The callback may work in another process, so its result has to travel as one string: \x1f
  // parts the lines, the skipped count and the first error, and \x1e closes each round. Assertions
  // are made only on the returned text.
  const std::optional<std::string> seen = testtree::WherePermissionsBind(
      {t_.home(), dir_.path()},
      [&] {
        auto s = store::Open(dir_ / "unprivileged.db");
        if (!s) return "open store: " + s.error().Message();
        std::string out;
        for (int round = 0; round < 2; ++round) {
          // The explicit std::string keeps the return types of the lambda alike; a bare literal
          // would not compile beside the others. Only the maildir file is unlocked, and A stays
          // unreadable in both rounds.
          if (round == 1 && chmod(md.c_str(), 0600) != 0) return std::string("chmod failed");
          ingest::Sink sink(*s, 0, kSource, own_);
          // A reference into the sink, taken before the run, so the values read after it are the
          // final ones.
          const ingest::Result& res = sink.Res();
          auto got = tbdrop::Run(sink, profiles);
          if (!got) return "run: " + got.error().Message();
          for (const ingest::FolderResult& r : sink.Folders()) out += collect::FolderLine(r) + "\n";
          out += "\x1f" + std::to_string(res.Skipped) + "\x1f" + res.FirstErr + "\x1e";
        }
        return out;
      },
      &why);
  // Only the case where no user on this machine can be held by permissions counts as a skip. Any
  // other reason for a missing result fails on the next line.
  if (!seen && why.starts_with(testtree::kNobodyCannot)) GTEST_SKIP() << why;
  ASSERT_TRUE(seen) << why;
  const std::vector<std::string_view> rounds = util::Split(*seen, '\x1e');
  // Two rounds, each closed by \x1e, split into three pieces, the last one empty.
  ASSERT_EQ(rounds.size(), 3u) << *seen;
  const std::vector<std::string_view> parts = util::Split(rounds[0], '\x1f');
  ASSERT_EQ(parts.size(), 3u) << *seen;
  const std::vector<std::string_view> lines = util::Split(parts[0], '\n');
  ASSERT_EQ(lines.size(), 3u) << parts[0];  // and an empty one after the last line feed
  EXPECT_EQ(lines[0].rfind("✗ imap.example.org/A", 0), 0u) << lines[0];
  // The message file that cannot be read is said, beside what was read.
  EXPECT_EQ(lines[1], "✗ imap.example.org/Box                     cannot read: open " + md +
                          ": Permission denied; +1 messages");
  // A file that cannot be opened is an error of its folder, not a skipped message, so the count
  // stays at 0.
  EXPECT_EQ(parts[1], "0");
  EXPECT_EQ(parts[2].rfind("imap.example.org/A: open " + locked + ": ", 0), 0u) << parts[2];
  // The folder was given no mark: once readable, the file is collected.
  const std::vector<std::string_view> again = util::Split(rounds[1], '\x1f');
  ASSERT_EQ(again.size(), 3u) << *seen;
  // The +1 is the message that was locked in the first round; "open" was stored then and is not
  // counted as new again. Had the folder been marked as done after the partial read, this line
  // would show +0.
  EXPECT_NE(again[0].find("✓ imap.example.org/Box                     +1 messages\n"), std::string_view::npos)
      << again[0];
}

TEST_F(TbRunTest, LinksAmongMaildirMessagesAreNotFollowed) {
  t_.dir(kSrv + "Box/new");
  t_.file(kSrv + "Box/cur/real", "Subject: real\nMessage-ID: <real@x>\n\nb\n");
  // A message-looking file elsewhere on the disk, linked into the folder.
  const std::string outside = t_.file("elsewhere/secret", "Subject: secret\nMessage-ID: <secret@x>\n\nb\n");
  // The target exists and parses as a message, unlike a dangling link, so following it would give
  // a second row. The link is passed over without an error, as the empty FirstErr below shows.
  std::filesystem::create_symlink(outside, t_.path(kSrv + "Box/cur/link"));

  ingest::Result res;
  std::vector<std::string> lines;
  ASSERT_TRUE(run(discover(), &res, &lines));
  EXPECT_EQ(lines, std::vector<std::string>{"✓ imap.example.org/Box                     +1 messages"});
  const std::vector<Row> got = rows(store_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subject, "real");
  EXPECT_TRUE(res.FirstErr.empty()) << res.FirstErr;
}

}  // namespace
}  // namespace zc::tbdrop
