/*
 * Runs Import and pstdrop::Run against a store and checks what they leave behind: the sink's
 * counts and first note, the rows in messages, and whether a transaction is still open. The first
 * half feeds Import from in-memory fakes, so a test can put an unreadable item, a failed listing
 * or a broken walk exactly where it wants one. The second half reads fixture files, some damaged
 * on purpose. Control passes from the walk to a visitor per folder, then to a cursor over its
 * items. The fakes refer to the test's folder data without copying it, so that data must outlive
 * the walk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mail/html.h"
#include "pstdrop/pff.h"
#include "pstdrop/pstdrop.h"
#include "pstdrop/reader.h"
#include "store/store.h"
#include "testutil/store_test.h"
#include "testutil/testutil.h"

namespace zc::pstdrop {
namespace {

// SetUp registers this id as a source and the sinks write under it, so both must use the same
// value.
constexpr const char* kSource = "outlook:me@example.com";
const std::string kHash(64, 'b');

// --- A reader of our own, to drive the walk through every condition.

struct FakeItem {
  uint32_t nid = 0;
  // Nothing here means that the class cannot be read, which Import treats as mail.
  std::optional<std::string> cls = "IPM.Note";
  std::optional<Props> props;  // nothing: the item's properties cannot be read
};

FakeItem mail(uint32_t nid, std::string subject = "") {
  FakeItem it;
  it.nid = nid;
  Props p;
  p.Subject = subject.empty() ? "message " + std::to_string(nid) : std::move(subject);
  p.InternetMessageID = "<m" + std::to_string(nid) + "@example.com>";
  p.SenderEmail = "alice@example.com";
  it.props = p;
  return it;
}

// The tests fill this by position, as in {"Inbox", {...}, false, {}}, so the order of the fields
// matters.
struct FakeFolderData {
  std::string name;
  std::vector<FakeItem> items;
  bool list_fails = false;
  std::optional<size_t> cut_after;  // the iterator fails after this many items
};

// Stands before the first item until Next() returns true. cur_ is null up to then, so NID(),
// Class() and Read() may be called only after a successful Next().
class FakeCursor final : public ItemCursor {
 public:
  explicit FakeCursor(const FakeFolderData& f) : f_(f) {}
  bool Next() override {
    // Tested before the end of the list, so a cut placed right after the last item still fails.
    // With cut_after = 2, two calls succeed and the third sets err_; next_ does not move, so
    // further calls fail the same way.
    if (f_.cut_after && next_ == *f_.cut_after) {
      err_ = Error("item table damaged");
      return false;
    }
    // The plain end leaves err_ empty. That is how a caller tells a finished folder from a damaged
    // one, since Next() returns false for both.
    if (next_ >= f_.items.size()) return false;
    cur_ = &f_.items[next_++];
    return true;
  }
  const std::optional<Error>& Err() const override { return err_; }
  uint32_t NID() const override { return cur_->nid; }
  std::optional<std::string> Class() override { return cur_->cls; }
  // Fails for this item alone: its node id and class stay readable, so the note can name it, and
  // the cursor can move on.
  ErrorOr<Props> Read() override {
    if (!cur_->props) return zc::Err("unreadable values");
    return *cur_->props;
  }

 private:
  const FakeFolderData& f_;
  size_t next_ = 0;
  const FakeItem* cur_ = nullptr;
  std::optional<Error> err_;
};

class FakeFolder final : public Folder {
 public:
  explicit FakeFolder(const FakeFolderData& f) : f_(f) {}
  const std::string& Name() const override { return f_.name; }
  ErrorOr<std::unique_ptr<ItemCursor>> Items() override {
    if (f_.list_fails) return zc::Err("cannot list");
    // A folder without messages gives a null cursor, not an error and not an empty cursor, so a
    // caller must test the pointer as well as the result.
    if (f_.items.empty()) return std::unique_ptr<ItemCursor>();
    return std::unique_ptr<ItemCursor>(std::make_unique<FakeCursor>(f_));
  }

 private:
  const FakeFolderData& f_;
};

class FakePst final : public Pst {
 public:
  std::vector<FakeFolderData> folders;
  std::optional<size_t> fail_at;  // the hierarchy gives out before this folder
  // Filled before the visitor runs, so it also names folders whose items cannot be listed.
  std::vector<std::string> visited;

  ErrorOr<void> Walk(const FolderVisit& visit) override {
    for (size_t i = 0; i < folders.size(); ++i) {
      // With fail_at = 2, folders 0 and 1 are visited and folder 2 is not.
      if (fail_at && i == *fail_at) return zc::Err("read subfolders: damaged");
      FakeFolder f(folders[i]);
      visited.push_back(folders[i].name);
      // An error from the visitor ends the walk and is handed on unchanged.
      if (auto r = visit(f); !r) return r;
    }
    return {};
  }
};

// `s` inside an SQL string literal.
std::string sqlQuoted(std::string_view s) {
  std::string out;
  for (char ch : s) {
    out += ch;
    // Doubles the quote, which is how SQL escapes it: It's becomes It''s.
    if (ch == '\'') out += ch;
  }
  return out;
}

class ImportTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // code below would go on with a store that was not set up.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store::EnsureSource(store_, kSource, "outlook", "file-drop", "", {"me@example.com"}));
  }
  int64_t count(const std::string& sql) { return testutil::StoreQuery(store_.DB.get()).Int(sql); }
  // First column of the first row, or "" when there is no row or the value is NULL; expecting
  // non-empty text therefore also proves that the row exists. After a failed prepare st is null:
  // sqlite3_step then reports misuse and sqlite3_finalize does nothing.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(store_.DB.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      // Copied here because SQLite's pointer is no longer valid once the statement is finalized.
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  // SQLite turns autocommit off between BEGIN and the matching COMMIT or ROLLBACK, so 0 means that
  // a transaction is open.
  bool inTransaction() { return sqlite3_get_autocommit(store_.DB.get()) == 0; }
};

// Separates three outcomes: an appointment is passed over without a trace, an unreadable or empty
// item counts as skipped, and a folder that cannot be listed or breaks off leaves a note but no
// skipped count. None of them stops the walk, so Junk Email at the end still goes in.
TEST_F(ImportTest, NotesAndPassesOverWhatCannotBeRead) {
  FakePst pst;
  FakeItem appointment = mail(10);
  appointment.cls = "IPM.Appointment";
  FakeItem classless = mail(11);
  classless.cls = std::nullopt;
  FakeItem unreadable;
  unreadable.nid = 12;
  FakeItem empty;
  empty.nid = 13;
  empty.props = Props{};
  pst.folders = {
      {"", {}, false, {}},  // the root: no messages
      {"Inbox", {mail(1), appointment, classless, unreadable}, false, {}},
      {"Calendar", {}, true, {}},                                    // cannot be listed
      {"Sent Items", {empty, mail(2), mail(3), mail(4)}, false, 2},  // cut after two items
      {"Junk Email", {mail(5)}, false, {}},
  };
  ingest::Sink sink(store_, 0, kSource, {"me@example.com"});
  const ingest::Result& res = sink.Res();
  ASSERT_TRUE(Import(pst, sink, kHash));
  EXPECT_EQ(pst.visited.size(), 5u);
  EXPECT_EQ(res.New, 4);  // 1, 11 (unreadable class is mail), 2, 5
  EXPECT_EQ(res.Dup, 0);
  EXPECT_EQ(res.Skipped, 2);  // 12 unreadable, 13 empty
  // Only the first note is kept. Message 12 comes before the Calendar folder and message 13 in the
  // walk, so its note stays.
  EXPECT_EQ(res.FirstErr, "folder \"Inbox\" message 12: unreadable values");
  // The sender is not an own address, so "out" comes from the folder's name.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE raw_ref = '" + kHash +
                  "#pst:Sent Items#2' AND direction = 'out'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE raw_ref LIKE '%#pst:Junk Email#5'"), 1);
  // The appointment, and the item behind the cut, must leave no row.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE raw_ref LIKE '%#10' OR raw_ref LIKE '%#3'"), 0);
  EXPECT_FALSE(inTransaction());

  // Each kind of note, when it comes first.
  struct Case {
    FakeFolderData folder;
    const char* note;
    int64_t skipped;
  };
  const Case cases[] = {
      {{"Calendar", {}, true, {}}, "folder \"Calendar\": cannot list", 0},
      {{"tmp \"x\"", {mail(1), mail(2)}, false, 1},
       "folder \"tmp \\\"x\\\"\" iterator: item table damaged",
       0},
      {{"Drafts", {empty}, false, {}},
       "folder \"Drafts\" message 13: empty message (no sender, subject, body, or id)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FakePst one;
    one.folders = {c.folder};
    // A new sink for each case, so FirstErr holds this case's note and not one from an earlier
    // import.
    ingest::Sink one_sink(store_, 0, kSource, {});
    const ingest::Result& r = one_sink.Res();
    ASSERT_TRUE(Import(one, one_sink, kHash));
    EXPECT_EQ(r.FirstErr, c.note);
    EXPECT_EQ(r.Skipped, c.skipped);
  }
}

// A folder's 411 messages are fewer than the 500 of a batch, so the reports at 500 and 1000 appear
// only if one count runs on across folders. The last report, 1233 = 3 * 411, comes at the end of
// the import.
TEST_F(ImportTest, OneWriterAcrossFolders) {
  FakePst pst;
  for (int f = 0; f < 3; ++f) {
    FakeFolderData d{"Folder " + std::to_string(f), {}, false, {}};
    // Steps of 1000 keep the node ids of the folders apart; with overlapping ids the messages
    // would share Message-IDs.
    for (int i = 0; i < 411; ++i) d.items.push_back(mail(static_cast<uint32_t>(f * 1000 + i)));
    pst.folders.push_back(d);
  }
  // An empty folder at the end must not cause a further report.
  pst.folders.push_back({"Empty", {}, false, {}});
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto progress = [&](int64_t n, int64_t d, int64_t) { seen.emplace_back(n, d); };
  ingest::Sink sink(store_, 0, kSource, {}, progress);
  const ingest::Result& res = sink.Res();
  ASSERT_TRUE(Import(pst, sink, kHash));
  EXPECT_EQ(res.New, 1233);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{500, 0}, {1000, 0}, {1233, 0}}));

  // The same file again adds nothing.
  seen.clear();
  // The new sink starts from zero, so the 1233 duplicates are recognized from what the store
  // holds.
  ingest::Sink again_sink(store_, 0, kSource, {}, progress);
  const ingest::Result& again = again_sink.Res();
  ASSERT_TRUE(Import(pst, again_sink, kHash));
  EXPECT_EQ(again.New, 0);
  EXPECT_EQ(again.Dup, 1233);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 1233);
}

TEST_F(ImportTest, FailedWalkCommitsTheOpenBatch) {
  FakePst pst;
  FakeFolderData inbox{"Inbox", {}, false, {}};
  for (uint32_t i = 0; i < 620; ++i) inbox.items.push_back(mail(i));
  pst.folders = {{"", {}, false, {}}, inbox, {"Archive", {mail(9000)}, false, {}}};
  // Archive is never visited, so message 9000 must not be among the stored rows.
  pst.fail_at = 2;
  std::vector<std::pair<int64_t, int64_t>> seen;
  ingest::Sink sink(store_, 0, kSource, {}, [&](int64_t n, int64_t d, int64_t) { seen.emplace_back(n, d); });
  const ingest::Result& res = sink.Res();
  auto r = Import(pst, sink, kHash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read subfolders: damaged");
  EXPECT_EQ(res.New, 620);  // 500 committed on the way, 120 when the walk failed
  // The commit after the failure reports progress too, so the last report agrees with the final
  // count.
  EXPECT_EQ(seen.back(), (std::pair<int64_t, int64_t>{620, 0}));
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 620);
  EXPECT_FALSE(inTransaction());
  // The failed run can be recorded at once.
  auto run = store::BeginRun(store_, kSource, "x.pst#sha256:" + kHash);
  ASSERT_TRUE(run);
  EXPECT_TRUE(store::FinishRun(store_, *run, res.New, res.Dup, "failed", r.error().Message()));
}

// --- The real reader on real files.

struct FixtureCase {
  const char* file;
  // Also the number of duplicates expected when the same file is imported again.
  int64_t imported;
  int64_t skipped;
};

// Counts from an independent reader (python3-pypff):
//   /usr/bin/python3 tests/fixtures/pst/oracle.py tests/fixtures/pst/*.pst
// "imported" are its e-mail items that are not empty; the items it lists as
// not e-mail (dist-list.pst: an appointment, a distribution list, a
// contact) are passed over without a count.
const FixtureCase kFixtures[] = {
    {"pst/dist-list.pst", 1, 0},
    {"pst/sample1.pst", 1, 0},
    {"pst/sample2.pst", 1, 0},
    {"pst/submessage.pst", 1, 0},
    {"pst/testPST_variousBodyTypes.pst", 4, 0},
};

TEST_F(ImportTest, FixturesImportWithTheOracleCounts) {
  for (const FixtureCase& c : kFixtures) {
    SCOPED_TRACE(c.file);
    // Declared before the store, so it is destroyed after it: the database file lives in this
    // directory.
    testutil::TempDir d;
    auto s = store::Open(d / "orvel.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::EnsureSource(*s, kSource, "outlook", "file-drop", "", {"me@example.com"}));
    ingest::Sink sink(*s, 0, kSource, {"me@example.com"});
    const ingest::Result& res = sink.Res();
    auto r = pstdrop::Run(sink, testutil::Fixture(c.file), kHash);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(res.New, c.imported);
    EXPECT_EQ(res.Dup, 0);
    EXPECT_EQ(res.Skipped, c.skipped);
    EXPECT_EQ(res.FirstErr, "");

    ingest::Sink again_sink(*s, 0, kSource, {"me@example.com"});
    const ingest::Result& again = again_sink.Res();
    ASSERT_TRUE(pstdrop::Run(again_sink, testutil::Fixture(c.file), kHash));
    EXPECT_EQ(again.New, 0);
    EXPECT_EQ(again.Dup, c.imported);
  }
}

TEST_F(ImportTest, UnicodeAndAnsiFilesGiveTheSameMessage) {
  // Values from `pffexport -m all` / python3-pypff of sample1.pst (64-bit
  // Unicode) and sample2.pst (32-bit ANSI): folder Sample1/Sample2, node
  // 2097188, subject "\x01\x01Here is a sample message", Date header
  // "Mon, 15 Mar 2010 10:12:05 -0700", one attachment leah_thumper.jpg.
  struct Case {
    const char* file;
    const char* folder;
    // The two files differ in the apostrophe: U+2019 in the Unicode one, a plain ' in the ANSI
    // one.
    const char* body_start;
  };
  const Case cases[] = {
      {"pst/sample1.pst", "Sample1", "With a sample attachment. It\u2019s my daughter"},
      {"pst/sample2.pst", "Sample2", "With a sample attachment. It's my daughter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::TempDir d;
    auto s = store::Open(d / "orvel.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::EnsureSource(*s, kSource, "outlook", "file-drop", "", {"terrymah@microsoft.com"}));
    // Moved into the fixture's member because text() queries store_.
    store_ = std::move(*s);
    ingest::Sink sink(store_, 0, kSource, {"terrymah@microsoft.com"});
    const ingest::Result& res = sink.Res();
    ASSERT_TRUE(pstdrop::Run(sink, testutil::Fixture(c.file), kHash));
    ASSERT_EQ(res.New, 1);
    const std::string row = "FROM messages WHERE raw_ref = '" + kHash + "#pst:" + c.folder + "#2097188'";
    // The two \x01 characters at the front of the stored subject must be gone.
    EXPECT_EQ(text("SELECT subject " + row), "Here is a sample message");
    EXPECT_EQ(text("SELECT from_addr " + row), "terrymah@microsoft.com");
    EXPECT_EQ(text("SELECT direction " + row), "out");
    EXPECT_EQ(text("SELECT ts " + row), "2010-03-15T10:12:05-07:00");
    EXPECT_EQ(text("SELECT attachment_names " + row), "[\"leah_thumper.jpg\"]");
    EXPECT_EQ(text("SELECT thread_key " + row),
              "B2FDDB8BE384C94794441DB4A7F3D8B804AE624B@TK5EX14MBXC114.redmond.corp.microsoft.com");
    // instr counts from 1, so "1" means that the body begins with this text, not just that it
    // contains it.
    EXPECT_EQ(text("SELECT instr(body_text, '" + sqlQuoted(c.body_start) + "') " + row), "1");
    // Lets go of the database while its directory still exists; store_ is a member and would
    // otherwise outlive d.
    store_ = store::Store();
  }
}

TEST_F(ImportTest, BadFilesEndWithAnErrorAndWriteNothing) {
  const std::string good = testutil::ReadFile(testutil::Fixture("pst/testPST_variousBodyTypes.pst"));
  const std::string sample1 = testutil::ReadFile(testutil::Fixture("pst/sample1.pst"));
  // Half of this file cannot be opened, while half of testPST_variousBodyTypes.pst still gives all
  // its messages (see DamagedItemsAreSkippedWithANote), so the two fixtures cannot be swapped
  // here.
  const std::string half = sample1.substr(0, sample1.size() / 2);
  std::string overwritten = good;
  // The block that holds the subfolder table of Deleted Items, walked before
  // the folders with mail (found by
  // overwriting 512-byte ranges of the fixture).
  for (size_t i = 19456; i < 19456 + 512; ++i) overwritten[i] = '\xff';
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file at all
    const char* prefix;
  };
  const Case cases[] = {
      {"missing.pst", std::nullopt, "open "},
      {"not-a-pst.pst", std::string("From alice Mon Jan  1 00:00:00 2024\nSubject: hi\n\nhello\n"),
       "is not an Outlook data file (.pst/.ost)"},
      {"empty.pst", std::string(), "is not an Outlook data file (.pst/.ost)"},
      {"header-only.pst", good.substr(0, 512), "is not an Outlook data file (.pst/.ost) that can be read: "},
      {"half.pst", half, "is not an Outlook data file (.pst/.ost) that can be read: "},
      {"overwritten.pst", overwritten, "read subfolders of \"Deleted Items\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    // No content leaves the path absent, so opening fails; an empty string makes a file of zero
    // bytes, which opens but is refused.
    if (c.content) testutil::WriteFile(path, *c.content);
    ingest::Sink sink(store_, 0, kSource, {});
    const ingest::Result& res = sink.Res();
    auto r = pstdrop::Run(sink, path, kHash);
    ASSERT_FALSE(r);
    // Prefixes that begin with "is " continue a message that starts with the path; the others are
    // themselves the start of the message. Only the start is compared, as the reader's own detail
    // may follow.
    const std::string want = std::string(c.prefix).rfind("is ", 0) == 0 ? path + " " + c.prefix : c.prefix;
    EXPECT_EQ(r.error().Message().rfind(want, 0), 0u) << r.error().Message();
    EXPECT_EQ(res.New + res.Dup + res.Skipped, 0);
    EXPECT_FALSE(inTransaction());
  }
  // The cases share one store, so this covers them all.
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
}

TEST_F(ImportTest, DamagedItemsAreSkippedWithANote) {
  // Overwriting these ranges of testPST_variousBodyTypes.pst, or cutting it
  // there, damages one item's values, the message list of the folder that
  // holds the mail, or nothing the import reads: the rest still goes in.
  const std::string good = testutil::ReadFile(testutil::Fixture("pst/testPST_variousBodyTypes.pst"));
  struct Case {
    size_t offset;
    bool cut;  // the file ends at the offset instead
    // The two add up to the file's four messages as long as the folder's list can be read: 3 + 1,
    // 4 + 0, 2 + 2. When the list itself is damaged, no item is reached and both are 0.
    int64_t imported, skipped;
    const char* note_prefix;
  };
  const Case cases[] = {
      {65536, false, 3, 1, "folder \"tmp\" message 2097188: "},
      {31744, false, 0, 0, "folder \"tmp\": "},
      {200000, false, 4, 0, ""},
      {100000, true, 2, 2, "folder \"tmp\" message 2097252: "},
      {good.size() / 2, true, 4, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string bad = good;
    if (c.cut) bad.resize(c.offset);
    // Skipped for a cut, where bad already ends at the offset and the writes would go past its
    // end.
    for (size_t i = c.offset; !c.cut && i < c.offset + 512; ++i) bad[i] = '\xff';
    const std::string path = dir_ / ("damaged-" + std::to_string(c.offset) + ".pst");
    testutil::WriteFile(path, bad);
    // A fresh store for each case: the cases hold the same messages, which would otherwise count
    // as duplicates.
    testutil::TempDir d;
    auto s = store::Open(d / "orvel.db");
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::EnsureSource(*s, kSource, "outlook", "file-drop", "", {"me@example.com"}));
    ingest::Sink sink(*s, 0, kSource, {});
    const ingest::Result& res = sink.Res();
    ASSERT_TRUE(pstdrop::Run(sink, path, kHash));
    EXPECT_EQ(res.New, c.imported);
    EXPECT_EQ(res.Skipped, c.skipped);
    // An empty prefix matches whatever the note is.
    EXPECT_EQ(res.FirstErr.rfind(c.note_prefix, 0), 0u) << res.FirstErr;
  }
}

TEST(PffReaderTest, ReadsTheHTMLBodyAsStoredText) {
  // python3-pypff: item 2097188 of folder "tmp" has a 1,804-byte HTML body
  // (ASCII) beside its plain one, "This is the original email (html)".
  const std::string path = testutil::Fixture("pst/testPST_variousBodyTypes.pst");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    // The inner block destroys the reader before the descriptor it was opened on is closed.
    auto pst = OpenPff(fd);
    ASSERT_TRUE(pst) << pst.error().Message();
    std::vector<std::string> names;
    std::optional<Props> first;
    // The checks inside are EXPECT, not ASSERT, because a fatal assertion needs a function that
    // returns void.
    ASSERT_TRUE((*pst)->Walk([&](Folder& f) -> ErrorOr<void> {
      names.push_back(f.Name());
      auto items = f.Items();
      EXPECT_TRUE(items);
      // Tests the result, then the pointer, as a folder without messages may give a null cursor.
      // Once a message has been read, later folders only add their names.
      if (items && *items && !first && (*items)->Next()) {
        EXPECT_EQ((*items)->NID(), 2097188u);
        EXPECT_EQ((*items)->Class(), "IPM.Note");
        auto p = (*items)->Read();
        EXPECT_TRUE(p);
        if (p) first = *p;
      }
      return {};
    }));
    // Names in the order of the walk; the root's is empty. Deleted Items comes before tmp, which
    // the overwritten.pst case above relies on.
    EXPECT_EQ(names, (std::vector<std::string>{"", "SPAM Search Folder 2", "Top of Outlook data file",
                                               "Deleted Items", "Inbox", "tmp", "Search Root"}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->BodyHTML.size(), 1804u);
    EXPECT_EQ(mail::htmlToText(first->BodyHTML), "This is the original email (html)");
    EXPECT_EQ(first->Subject, "original email");
    // The raw FILETIME, in ticks of 100 ns since 1601; the reader does not convert it.
    EXPECT_EQ(first->DeliveryTime, 131485947642894527);
  }
  ::close(fd);
}

}  // namespace
}  // namespace zc::pstdrop
