/*
 * Checks the import of Outlook .olm archives from the outside in. Prepared archives go through
 * Open and Run into a store, and the rows and counters that result are compared with what Python
 * read from the same files or with fixed numbers. The later tests need no store: they call the
 * entry-name rules, the time parser and the XML message reader directly. The reader is fed in
 * pieces of several sizes, since its result must not depend on where a piece ends. Throughout, a
 * bad entry or an overlong field is expected to leave a note and let the import go on, while a
 * file that yields no messages fails at Open.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "olmdrop/olmdrop.h"
#include "olmdrop/xml.h"
#include "store/store.h"
#include "testutil/store_test.h"
#include "testutil/testutil.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::olmdrop {
namespace {

constexpr const char* kSource = "outlook:me@example.com";

// ZC_OLM_DIR has to be defined by the build as a string literal naming the directory of the test
// archives.
std::string archive(std::string_view name) { return std::string(ZC_OLM_DIR) + "/" + std::string(name); }

// What Python's zipfile and xml.etree made of the test archives
// (tests/olmdrop/make_olm.py).
const nlohmann::json& expected() {
  // Parsed once, on first use, and shared by the tests that follow in the same process.
  static const nlohmann::json j = nlohmann::json::parse(testutil::ReadFile(archive("expected.json")));
  return j;
}

// Encodes the expected list with util::JSONStringList, so that it can be compared as text with a
// stored column, spacing and escapes included.
std::string jsonList(const nlohmann::json& items) {
  std::vector<std::string> v;
  for (const auto& i : items) v.push_back(i.get<std::string>());
  return util::JSONStringList(v);
}

// Gives each test a store with the source already registered, and the two steps most of them
// share: drop imports an archive, checkAgainstPython compares the outcome. The check counts the
// whole messages table, so it has to run while the store holds the messages of that one archive
// only.
class OlmRunTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    // A fatal assertion in the base SetUp ends only that function, so without this check the next
    // line would go on to use a store that was not set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store::EnsureSource(store_, kSource, "outlook", "file-drop", "", {"me@example.com"}));
  }

  // Imports one archive through a sink of its own and returns that sink's counters, so each call
  // counts from zero. It returns a value, which rules out the ASSERT macros; a failed Open is
  // therefore recorded with EXPECT and answered with an empty Result. Pass progress_calls to count
  // how often the sink reports progress.
  ingest::Result drop(const std::string& path, int* progress_calls = nullptr) {
    auto d = Open(path);
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return ingest::Result{};
    ingest::Sink sink(store_, 0, kSource, {"me@example.com"}, [&](int64_t, int64_t, int64_t) {
      if (progress_calls) ++*progress_calls;
    });
    auto r = olmdrop::Run(sink, *d);
    EXPECT_TRUE(r) << r.error().Message();
    return sink.Res();
  }

  // Every stored field of each entry compared with Python's reading; entries
  // that are left out or cannot become a message leave no row.
  void checkAgainstPython(const std::string& name, const ingest::Result& res) {
    // The name must be a key of expected.json: operator[] on a const json object does not add a
    // missing key, it requires the key to be there.
    const nlohmann::json& want = expected()[name];
    testutil::StoreQuery q(store_.DB.get());
    int64_t stored = 0, skipped = 0;
    for (const auto& e : want["entries"]) {
      const std::string entry = e["name"];
      SCOPED_TRACE(entry);
      // Rows are found by the reference the import is expected to write: the archive's SHA-256,
      // then #olm: and the entry name. A wrong hash or name therefore shows up as a missing row.
      const std::string ref = want["sha256"].get<std::string>() + "#olm:" + entry;
      const auto rows = q.Rows(
          "SELECT direction, ts, from_addr, to_addrs, cc_addrs, subject, body_text, thread_key, "
          "has_attachments, attachment_names, source_id FROM messages WHERE raw_ref = '" +
          ref + "'");
      const std::string outcome = e["outcome"];
      // Three kinds of outcome: "stored" must have a row, "left" has none and is not counted, and
      // anything else has none but counts as skipped.
      if (outcome != "stored") {
        EXPECT_TRUE(rows.empty());
        if (outcome != "left") ++skipped;
        continue;
      }
      ++stored;
      // Fatal, since rows[0] is read next. It ends this function only; the calling test carries
      // on.
      ASSERT_EQ(rows.size(), 1u);
      const auto& r = rows[0];
      // The order follows the column list of the SELECT above; a column added there in the middle
      // shifts the indexes here.
      EXPECT_EQ(r[0], e["direction"]);
      EXPECT_EQ(r[1], e["ts"]);
      EXPECT_EQ(r[2], e["from"]);
      EXPECT_EQ(r[3], jsonList(e["to"]));
      EXPECT_EQ(r[4], jsonList(e["cc"]));
      EXPECT_EQ(r[5], e["subject"]);
      EXPECT_EQ(r[6], e["body"]);
      EXPECT_EQ(r[7], e["thread_key"]);
      // The flag column is compared as text, "0" or "1", and has to agree with the list of names
      // checked next.
      EXPECT_EQ(r[8], e["attachments"].empty() ? "0" : "1");
      EXPECT_EQ(r[9], jsonList(e["attachments"]));
      EXPECT_EQ(r[10], kSource);
    }
    // The counters must match the tally made from Python's list. The row count then catches
    // messages stored under a reference that the loop did not ask for.
    EXPECT_EQ(res.New, stored);
    EXPECT_EQ(res.Skipped, skipped);
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages"), stored);
  }
};

// Imports the same archive twice. On the second pass the messages stored before come back as
// duplicates, so again.Dup equals the first New; the skipped entries are in neither number.
TEST_F(OlmRunTest, ArchiveMatchesPythonsReading) {
  int progress_calls = 0;
  ingest::Result res = drop(archive("good.olm"), &progress_calls);
  checkAgainstPython("good", res);
  EXPECT_EQ(progress_calls, 1);
  EXPECT_EQ(res.FirstErr,
            "parse Local/com.microsoft.__Messages/Inbox/message_00014.xml: "
            "empty message (no sender, subject, body, or id)");

  // The same archive again: every message is already there.
  ingest::Result again = drop(archive("good.olm"));
  EXPECT_EQ(again.New, 0);
  EXPECT_EQ(again.Dup, res.New);
}

// Imports the damaged entries together, then one at a time. The counters keep only the first
// error, so a single import would show the note of message_00001 and hide the others.
TEST_F(OlmRunTest, BadEntriesAreSkippedAndNoted) {
  ingest::Result res = drop(archive("bad.olm"));
  checkAgainstPython("bad", res);
  EXPECT_EQ(res.FirstErr,
            "parse Local/com.microsoft.__Messages/Inbox/message_00001.xml: no element found at line 1");

  // Each bad entry, read alone, says what is wrong with it.
  auto d = Open(archive("bad.olm"));
  // One open drop serves all the runs below; each Run picks its entry through the filter passed to
  // it.
  ASSERT_TRUE(d);
  struct Case {
    std::string entry, note;
  };
  const std::string in = "Local/com.microsoft.__Messages/Inbox/";
  const Case cases[] = {
      {"message_00001.xml", "parse " + in + "message_00001.xml: no element found at line 1"},
      {"message_00002.xml", "parse " + in + "message_00002.xml: document type declarations are not read"},
      {"message_00003.xml", "parse " + in + "message_00003.xml: document type declarations are not read"},
      {"message_00004.xml", "parse " + in + "message_00004.xml: nested deeper than 32 elements"},
      {"message_00005.xml", "parse " + in + "message_00005.xml: not well-formed (invalid token) at line 1"},
      {"message_00006.xml", "parse " + in + "message_00006.xml: no email element"},
      {"message_00007.xml", ""},
      {"message_00008.xml", "read " + in + "message_00008.xml: CRC error"},
  };
  // Ties the table to the archive: an entry added to bad.olm and its Python reading needs a row
  // here as well.
  ASSERT_EQ(expected()["bad"]["entries"].size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A fresh sink per case, because FirstErr keeps the first note and would otherwise still show
    // that of an earlier case.
    ingest::Sink sink(store_, 0, kSource, {});
    // Bound before Run and read after it, so this must refer to the sink's live counters and not
    // to a copy.
    const ingest::Result& r = sink.Res();
    ASSERT_TRUE(olmdrop::Run(sink, *d, [&](std::string_view name) { return name == in + c.entry; }));
    EXPECT_EQ(r.FirstErr, c.note);
    // An empty note stands for an entry that reads well; message_00007 is the only one, and it
    // must not count as skipped.
    EXPECT_EQ(r.Skipped, c.note.empty() ? 0 : 1);
  }
}

// Three ways for Open to fail, each with its own wording: a zip without messages is named by its
// file name alone, a file that is no zip by its full path, and a missing file by path and cause.
TEST_F(OlmRunTest, ArchivesWithoutMessagesAndFilesThatAreNoArchive) {
  // Python found no message entries here either, so the refusal below is not a matter of the two
  // readers disagreeing.
  EXPECT_TRUE(expected()["notolm"]["entries"].empty());
  auto none = Open(archive("notolm.olm"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no messages found in notolm.olm");

  auto garbage = Open(archive("garbage.olm"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message(), archive("garbage.olm") + " is not a zip archive");

  auto missing = Open(dir_ / "missing.olm");
  ASSERT_FALSE(missing);
  // A search from position 0 that returns 0 means "starts with". The text after the colon is left
  // open.
  EXPECT_EQ(missing.error().Message().rfind("open " + (dir_ / "missing.olm") + ": ", 0), 0u);
}

// The comparison includes thread_key, so replies must end up under the same key that Python worked
// out. An empty FirstErr adds that nothing was cut or skipped on the way.
TEST_F(OlmRunTest, RepliesRawSourcesAndTheOlderForm) {
  ingest::Result res = drop(archive("threads.olm"));
  checkAgainstPython("threads", res);
  EXPECT_EQ(res.FirstErr, "");
}

TEST_F(OlmRunTest, ArchiveOfManyEntries) {
  // 3,000 messages and as many attachments, with zip64 records: the
  // directory is read in many pieces, entries straddling them.
  ingest::Result res = drop(archive("many.olm"));
  // Only messages count: the 3,000 attachment entries are neither new nor skipped.
  EXPECT_EQ(res.New, 3000);
  EXPECT_EQ(res.Skipped, 0);
  EXPECT_EQ(res.FirstErr, "");
  testutil::StoreQuery q(store_.DB.get());
  // Counting distinct subjects shows that no message was read twice in place of another, which the
  // total alone would not tell.
  EXPECT_EQ(q.Int("SELECT COUNT(DISTINCT subject) FROM messages WHERE subject LIKE 'Note %'"), 3000);
  EXPECT_EQ(q.Rows("SELECT attachment_names FROM messages WHERE subject = 'Note 3000'"),
            (std::vector<std::vector<std::string>>{{"[\"a3000.txt\"]"}}));
}

TEST_F(OlmRunTest, CopiesCutShortGiveTheirWholeEntries) {
  // A plain archive and one whose entries carry their sizes after their
  // data (as streaming writers make them), each cut inside its entries.
  for (std::string name : {"cut", "cut-streamed"}) {
    SCOPED_TRACE(name);
    // The companion file sorts the entries into "complete", which must be stored, and "cut", which
    // must be skipped.
    const nlohmann::json want = nlohmann::json::parse(testutil::ReadFile(archive(name + ".whole.json")));
    auto d = Open(archive(name + ".olm"));
    ASSERT_TRUE(d) << d.error().Message();
    const std::string note = "read " + name +
                             ".olm: damaged archive: its directory is missing (the file is cut short or "
                             "damaged); its messages are read from the entries' own headers";
    EXPECT_EQ(d->Note, note);
    ingest::Sink sink(store_, 0, kSource, {"me@example.com"});
    // A reference taken before Run, like the one in the test of bad entries: the counters are read
    // through it afterwards.
    const ingest::Result& res = sink.Res();
    ASSERT_TRUE(olmdrop::Run(sink, *d));
    // Both archives go into the same store, so this also requires that messages of the first are
    // not taken for duplicates of the second. The casts avoid comparing signed with unsigned
    // numbers.
    EXPECT_EQ(res.New, static_cast<int64_t>(want["complete"].size()));
    EXPECT_EQ(res.Skipped, static_cast<int64_t>(want["cut"].size()));
    // The drop's own note must come before the notes of the cut entries, since FirstErr keeps the
    // first one only.
    EXPECT_EQ(res.FirstErr, note);
    testutil::StoreQuery q(store_.DB.get());
    for (const auto& entry : want["complete"]) {
      // ContainerHash belongs to the shortened file, so the references are those of the copy that
      // was read, not of the whole archive.
      EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages WHERE raw_ref = '" + d->ContainerHash +
                      "#olm:" + entry.get<std::string>() + "'"),
                1)
          << entry;
    }
  }
}

TEST_F(OlmRunTest, OverlappingEntriesAreReadOnce) {
  // 500 directory entries over the data of one message.
  ingest::Result res = drop(archive("overlap.olm"));
  // One message stored and 499 refused make up the 500 entries; the overlap is noted for each as a
  // skip, not as a duplicate.
  EXPECT_EQ(res.New, 1);
  EXPECT_EQ(res.Skipped, 499);
  EXPECT_EQ(res.FirstErr,
            "read Local/com.microsoft.__Messages/Inbox/message_00001.xml: its data lies inside another "
            "entry's, read already");
}

TEST_F(OlmRunTest, ReadingStopsAtTheInflationBound) {
  // Four messages of 30 MB each in a 120 KB archive: past 64 MiB the third
  // is not read, nor anything after it.
  ingest::Result res = drop(archive("inflates.olm"));
  // Two messages make 60 MB, still under 64 MiB (about 67 MB); a third would make 90 MB. A hundred
  // times 120 KB is only 12 MB, which the first message passes already, so the ratio does not stop
  // the reading below 64 MiB.
  EXPECT_EQ(res.New, 2);
  // Only the third message counts as skipped. The fourth is never reached, so it appears in
  // neither counter.
  EXPECT_EQ(res.Skipped, 1);
  EXPECT_EQ(res.FirstErr,
            "read Local/com.microsoft.__Messages/Inbox/message_00003.xml: the archive inflates to more than "
            "100 times its size; reading stopped");
}

TEST_F(OlmRunTest, FieldsPastTheirBoundsAreCutAndNoted) {
  // A subject whose bound falls inside a character and a 3 MB address.
  ingest::Result res = drop(archive("fields.olm"));
  // Cutting a field is no reason to drop the message: it is stored with the shortened values and
  // counted as new, and the cut is reported through FirstErr.
  EXPECT_EQ(res.New, 1);
  EXPECT_EQ(res.Skipped, 0);
  EXPECT_EQ(res.FirstErr,
            "parse Local/com.microsoft.__Messages/Inbox/message_00001.xml: subject cut to 64 KiB");
  const nlohmann::json want = nlohmann::json::parse(testutil::ReadFile(archive("fields.json")));
  testutil::StoreQuery q(store_.DB.get());
  const auto rows = q.Rows("SELECT subject, from_addr FROM messages");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], want["subject"].get<std::string>());
  // A cut in the middle of a character would leave a broken UTF-8 sequence in the store.
  EXPECT_TRUE(util::IsValidUTF8(rows[0][0]));
  EXPECT_LE(rows[0][1].size(), 1024u);
}

// A message entry is a file named message_ plus a number, ending in .xml in any letter case,
// somewhere below com.microsoft.__Messages but not below com.microsoft.__Attachments. The folders
// between decide its kind. Being in Sent Items itself makes it outgoing, whereas Sent Items/Old
// counts as received; Deleted Items has effect at any depth, as in Inbox/Deleted Items/x. The
// Greek names show that folders are known in other languages, capitals included.
TEST(OlmEntryTest, MessageEntriesAndTheirFolders) {
  struct Case {
    std::string_view name;
    bool message;
    std::vector<std::string_view> folders;
    FolderKind kind;
  };
  const Case cases[] = {
      {"Local/com.microsoft.__Messages/Inbox/message_00001.xml", true, {"Inbox"}, FolderKind::Received},
      {"Local/com.microsoft.__Messages/Inbox/MESSAGE_7.XML", true, {"Inbox"}, FolderKind::Received},
      {"Accounts/a@b/com.microsoft.__Messages/Sent Items/message_1.xml",
       true,
       {"Sent Items"},
       FolderKind::Outgoing},
      {"Local/com.microsoft.__Messages/Sent Items/Old/message_1.xml",
       true,
       {"Sent Items", "Old"},
       FolderKind::Received},
      {"Local/com.microsoft.__Messages/Drafts/message_1.xml", true, {"Drafts"}, FolderKind::Outgoing},
      {"Local/com.microsoft.__Messages/OUTBOX/message_1.xml", true, {"OUTBOX"}, FolderKind::Left},
      {"Local/com.microsoft.__Messages/Inbox/Deleted Items/x/message_1.xml",
       true,
       {"Inbox", "Deleted Items", "x"},
       FolderKind::Left},
      {"Local/com.microsoft.__Messages/rss feeds/Feed/message_1.xml",
       true,
       {"rss feeds", "Feed"},
       FolderKind::Left},
      {"Local/com.microsoft.__Messages/Κάδος απορριμμάτων/message_1.xml",
       true,
       {"Κάδος απορριμμάτων"},
       FolderKind::Left},
      {"Local/com.microsoft.__Messages/ΠΡΌΧΕΙΡΑ/message_1.xml", true, {"ΠΡΌΧΕΙΡΑ"}, FolderKind::Outgoing},
      {"Local/com.microsoft.__Messages/message_1.xml", true, {}, FolderKind::Received},
      {"Local/com.microsoft.__Messages/Inbox/com.microsoft.__Attachments/message_1.xml", false, {}, {}},
      {"Local/com.microsoft.__Messages/Inbox/", false, {}, {}},
      {"Local/com.microsoft.__Messages/Inbox/message_.xml", false, {}, {}},
      {"Local/com.microsoft.__Messages/Inbox/notes_1.xml", false, {}, {}},
      {"Local/Address Book/Contacts.xml", false, {}, {}},
      {"message_1.xml", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isMessageEntry(c.name), c.message);
    // Folders and kind are filled in only for message entries; the empty values in the other rows
    // are placeholders and are not compared.
    if (!c.message) continue;
    EXPECT_EQ(folderPath(c.name), c.folders);
    EXPECT_EQ(classify(folderPath(c.name)), c.kind);
  }
}

// A time without a zone is taken as UTC, a fraction of a second is dropped and an offset is kept
// as written. The date must exist: 29 February passes for 2020 and fails for 2021. Seconds are
// required, and an offset needs its colon.
TEST(OlmTimeTest, StoredFormsAndOthers) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"2021-03-04T10:20:30", "2021-03-04T10:20:30Z"},
      {" 2021-03-04T10:20:30 ", "2021-03-04T10:20:30Z"},
      {"2021-03-04 10:20:30", "2021-03-04T10:20:30Z"},
      {"2021-03-04T10:20:30.123", "2021-03-04T10:20:30Z"},
      {"2021-03-04T10:20:30Z", "2021-03-04T10:20:30Z"},
      {"2021-03-04T10:20:30+02:00", "2021-03-04T10:20:30+02:00"},
      {"2020-02-29T00:00:00", "2020-02-29T00:00:00Z"},
      {"2021-02-29T00:00:00", ""},
      {"2021-13-01T00:00:00", ""},
      {"2021-03-04T24:00:00", ""},
      {"2021-03-04T10:20", ""},
      {"03/04/2021 10:00", ""},
      {"2021-03-04T10:20:30+0200", ""},
      {"2021-03-04T10:20:30.", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // An input that cannot be read has to give a time that formats as the empty string, which is
    // what the rows with an empty want rely on.
    EXPECT_EQ(util::FormatRFC3339(olmTime(c.in)), c.want);
  }
}

// Reads `xml` in pieces of `piece` bytes; the error text, or "" with the
// items read.
std::string readAll(std::string_view xml, std::vector<Item>* items, const Limits& lim = {},
                    size_t piece = 7) {
  // With 10 bytes and pieces of 7, the first round feeds 7 bytes and the second 3 with last set.
  // Empty input makes the first round the last, so the reader is still told that the input has
  // ended.
  MessageReader r(lim);
  for (size_t at = 0;; at += piece) {
    const bool last = at + piece >= xml.size();
    auto fed = r.Feed(xml.substr(std::min(at, xml.size()), piece), last);
    // Emptied before the error is looked at, so messages completed ahead of a failure still reach
    // the caller.
    for (; !r.Items().empty(); r.Items().pop_front()) items->push_back(r.Items().front());
    if (!fed) return fed.error().Message();
    if (last) return "";
  }
}

// With pieces of one byte, each tag, entity and attribute value is split at every possible place;
// the whole document in one piece is the other extreme. Both must give the same items.
TEST(MessageReaderTest, FieldsAcrossPieceBoundaries) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<emails elementCount=\"2\"><email>"
      "<OPFMessageCopySubject>Fish &amp; chips &#x263A;</OPFMessageCopySubject>"
      "<OPFMessageCopyFromAddresses><emailAddress "
      "OPFContactEmailAddressAddress=\"a@b.c\"/></OPFMessageCopyFromAddresses>"
      "<OPFMessageCopyToAddresses><emailAddress OPFContactEmailAddressAddress=\"x@y\"/>"
      "<emailAddress OPFContactEmailAddressName=\"no address\"/><emailAddress "
      "OPFContactEmailAddressAddress=\"z@y\"/></OPFMessageCopyToAddresses>"
      "<OPFMessageCopyHTMLBody>&lt;p&gt;hi&lt;/p&gt;</OPFMessageCopyHTMLBody>"
      "<OPFMessageCopyAttachmentList><messageAttachment OPFAttachmentName=\"a.pdf\"/><messageAttachment/>"
      "</OPFMessageCopyAttachmentList>"
      "<Unknown><OPFMessageCopySubject>not a field here</OPFMessageCopySubject></Unknown>"
      "</email><email><OPFMessageCopySubject>second</OPFMessageCopySubject></email></emails>";
  for (size_t piece : {size_t{1}, size_t{7}, xml.size()}) {
    SCOPED_TRACE(piece);
    std::vector<Item> items;
    ASSERT_EQ(readAll(xml, &items, {}, piece), "");
    ASSERT_EQ(items.size(), 2u);
    // Also shows that the subject inside the Unknown element is ignored: a field counts only in
    // its proper place, not wherever its name turns up.
    EXPECT_EQ(items[0].Subject, "Fish & chips \u263A");
    EXPECT_EQ(items[0].From, std::vector<std::string>{"a@b.c"});
    // The recipient with a name but no address is left out, since only addresses are listed.
    EXPECT_EQ(items[0].To, (std::vector<std::string>{"x@y", "z@y"}));
    EXPECT_EQ(items[0].HTMLBody, "<p>hi</p>");
    // An attachment without a name stays in the list as an empty string, so the message still
    // counts as having two.
    EXPECT_EQ(items[0].AttachmentNames, (std::vector<std::string>{"a.pdf", ""}));
    EXPECT_EQ(items[1].Subject, "second");
  }
}

TEST(MessageReaderTest, BoundsAndRefusals) {
  // Limits low enough for a few words of XML to pass them; those not set here keep their defaults.
  Limits small;
  small.MaxBytes = 1000;
  small.MaxDepth = 4;
  small.MaxText = 5;
  small.MaxShort = 5;
  small.MaxItems = 2;
  struct Case {
    std::string name, xml, err;
    std::string subject = "";
  };
  // Only the first row succeeds: a text over its limit is cut, from eight letters to five, while
  // the limits on size, depth and number of messages stop the reading with an error. In "too deep"
  // it is e, the fifth element, that goes past 4. In "invalid UTF-8" the byte C3 opens a two-byte
  // character, which 28 cannot complete.
  const Case cases[] = {
      {"text is cut",
       "<emails><email><OPFMessageCopySubject>abcdefgh</OPFMessageCopySubject></email></emails>", "",
       "abcde"},
      {"too large", "<emails><email><OPFMessageCopyBody>" + std::string(2000, 'x'), "larger than 1000 bytes"},
      {"too deep", "<a><b><c><d><e/></d></c></b></a>", "nested deeper than 4 elements"},
      {"internal entity", "<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>",
       "document type declarations are not read"},
      {"external subset", "<!DOCTYPE a SYSTEM \"http://example.com/a.dtd\"><a/>",
       "document type declarations are not read"},
      {"undefined entity", "<emails><email>&x;</email></emails>", "undefined entity at line 1"},
      {"invalid UTF-8", "<a>\xC3\x28</a>", "not well-formed (invalid token) at line 1"},
      {"too many", "<emails><email/><email/><email/></emails>", "more than 2 email elements"},
      {"cut short", "<emails><email>", "no element found at line 1"},
      {"empty", "", "no element found at line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items;
    EXPECT_EQ(readAll(c.xml, &items, small), c.err);
    // Rows that expect an error leave the subject empty, and so say nothing about messages
    // delivered before it.
    if (!c.subject.empty()) {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].Subject, c.subject);
    }
  }
}

// Bounds count bytes, but a cut falls between characters. The euro sign takes three bytes, so abc
// plus the sign is 6 and shrinks to abc under a limit of 5; ab with two accented letters is also 6
// and keeps one of them, exactly 4. Surrounding spaces do not count: the sender address is 5 bytes
// with them, 3 without, and passes a limit of 4 uncut. It goes to Sender, which is why From stays
// empty.
TEST(MessageReaderTest, FieldsAreCutToTheirBounds) {
  Limits small;
  small.MaxShort = 5;
  small.MaxAddress = 4;
  small.MaxListed = 2;
  auto wrap = [](const std::string& fields) { return "<emails><email>" + fields + "</email></emails>"; };
  struct Case {
    std::string name, xml, cut;
    std::string subject = "";
    std::vector<std::string> from = {};
  };
  const Case cases[] = {
      {"fits", wrap("<OPFMessageCopySubject>abcde</OPFMessageCopySubject>"), "", "abcde"},
      {"cut inside a character", wrap("<OPFMessageCopySubject>abc\u20ac</OPFMessageCopySubject>"),
       "subject cut to 5 bytes", "abc"},
      {"address attribute",
       wrap("<OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressAddress=\"abcdefg\"/>"
            "</OPFMessageCopyFromAddresses>"),
       "From address cut to 4 bytes",
       "",
       {"abcd"}},
      {"address element",
       wrap("<OPFMessageCopyFromAddresses><emailAddress><OPFContactEmailAddressAddress>ab\u00e9\u00e9"
            "</OPFContactEmailAddressAddress></emailAddress></OPFMessageCopyFromAddresses>"),
       "From address cut to 4 bytes",
       "",
       {"ab\u00e9"}},
      {"address as text",
       wrap("<OPFMessageCopySenderAddress> a@b </OPFMessageCopySenderAddress>"),
       "",
       "",
       {}},
      {"list",
       wrap("<OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressAddress=\"a\"/>"
            "<emailAddress OPFContactEmailAddressAddress=\"b\"/>"
            "<emailAddress OPFContactEmailAddressAddress=\"c\"/></OPFMessageCopyFromAddresses>"),
       "From address list cut to 2 entries",
       "",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1}, size_t{3}, c.xml.size()}) {
      std::vector<Item> items;
      // A cut is not an error: the read succeeds and the message carries the note in Cut, which is
      // empty when everything fitted.
      ASSERT_EQ(readAll(c.xml, &items, small, piece), "");
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].Cut, c.cut);
      EXPECT_EQ(items[0].Subject, c.subject);
      EXPECT_EQ(items[0].From, c.from);
    }
  }
}

// Attribute values are cut before the XML parser holds them; what the
// reader keeps of the markup around them stays well formed.
TEST(MessageReaderTest, AttributeValuesAreCutBeforeParsing) {
  // MaxAttribute bounds the value as written in the markup, ahead of the address limit tested
  // above. It may be passed to finish an entity or character already begun: after abcde the sixth
  // byte opens the entity, which is kept whole.
  Limits small;
  small.MaxAttribute = 6;
  small.MaxMarkup = 200;
  // The caller supplies the quotes, so both kinds can be tried. The comment case reuses this text
  // from position 15, past the 15 characters of the opening emails and email tags, to put its
  // comment between the two.
  auto from = [](const std::string& attr) {
    return "<emails><email><OPFMessageCopyFromAddresses><emailAddress OPFContactEmailAddressAddress=" + attr +
           "/></OPFMessageCopyFromAddresses></email></emails>";
  };
  struct Case {
    std::string name, xml, err;
    std::vector<std::string> from = {};
    std::string subject = "";
  };
  // Quotes and brackets in a comment or a CDATA section are plain text there; taken for the start
  // of an attribute or the end of a tag, they would throw off the cutting of what follows.
  const Case cases[] = {
      {"fits", from("\"abcdef\""), "", {"abcdef"}},
      {"cut", from("\"abcdefghij\""), "", {"abcdef"}},
      {"single quotes", from("'abcdefghij'"), "", {"abcdef"}},
      {"entity kept whole", from("\"abcde&amp;xyz\""), "", {"abcde&"}},
      {"character kept whole", from("\"abcde\u20acxyz\""), "", {"abcde\u20ac"}},
      {"quotes and brackets in a comment",
       "<emails><!-- it's \"<x>\" --><email>" + from("\"a@b\"").substr(15),
       "",
       {"a@b"}},
      {"quotes and brackets in a section",
       "<emails><email><OPFMessageCopySubject><![CDATA[it's \"<b>\"]]></OPFMessageCopySubject>"
       "</email></emails>",
       "",
       {},
       "it's \"<b>\""},
      {"markup too long", "<emails><email " + std::string(300, ' ') + "/></emails>",
       "markup longer than 200 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{1}, size_t{3}, c.xml.size()}) {
      std::vector<Item> items;
      ASSERT_EQ(readAll(c.xml, &items, small, piece), c.err);
      // Only the overlong tag expects an error, and then there is no message to compare.
      if (!c.err.empty()) continue;
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].From, c.from);
      EXPECT_EQ(items[0].Subject, c.subject);
    }
  }
}

// In this form a single email element is the root, and addresses and attachment names are child
// elements instead of attributes. Fields are matched by local name: the subject is found although
// its prefix is bound to a different namespace from the rest.
TEST(MessageReaderTest, OlderNamespacedForm) {
  const std::string xml =
      "<?xml version=\"1.0\"?><email xmlns=\"http://schemas.microsoft.com/outlook/mac/2011\">"
      "<OPFMessageCopySenderAddress>\n  Grace@Example.com\n</OPFMessageCopySenderAddress>"
      "<OPFMessageCopyToAddresses><emailAddress><OPFContactEmailAddressName>H</OPFContactEmailAddressName>"
      "<OPFContactEmailAddressAddress>h@x.org</OPFContactEmailAddressAddress></emailAddress>"
      "<emailAddress><OPFContactEmailAddressName>no address</OPFContactEmailAddressName></emailAddress>"
      "</OPFMessageCopyToAddresses>"
      "<OPFMessageCopyAttachmentList><messageAttachment><OPFAttachmentContentType>text/plain"
      "</OPFAttachmentContentType><OPFAttachmentName>a.txt</OPFAttachmentName></messageAttachment>"
      "<messageAttachment/></OPFMessageCopyAttachmentList>"
      "<o:OPFMessageCopySubject xmlns:o=\"urn:x\">prefixed</o:OPFMessageCopySubject></email>";
  std::vector<Item> items;
  ASSERT_EQ(readAll(xml, &items), "");
  ASSERT_EQ(items.size(), 1u);
  // The line breaks and indentation around the address are trimmed, while its capitals are kept as
  // written.
  EXPECT_EQ(items[0].Sender, std::vector<std::string>{"Grace@Example.com"});
  EXPECT_EQ(items[0].To, std::vector<std::string>{"h@x.org"});
  EXPECT_EQ(items[0].AttachmentNames, (std::vector<std::string>{"a.txt", ""}));
  EXPECT_EQ(items[0].Subject, "prefixed");
  EXPECT_EQ(items[0].Cut, "");
}

}  // namespace
}  // namespace zc::olmdrop
