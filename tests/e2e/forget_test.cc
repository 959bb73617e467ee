// sources and forget: what was collected into each source, and taking a
// source out again, run as the real binary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <string>
#include <vector>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::TempDir;

// HOME is the test's own temporary folder, so a command run without --db resolves its store path
// inside it. The exit status is left for the caller to check.
CliResult Cli(const std::vector<std::string>& args, const std::string& home) {
  return testutil::Run(ZC_BINARY, args, {{"HOME", home}, {"TZ", "UTC"}});
}

// Two messages of another source, each with its own thread.
constexpr char kOther[] =
    "From x@example.org Mon Jan  1 00:00:00 2024\n"
    "From: zoe@example.org\nTo: me@example.net\nDate: Wed, 10 Jan 2024 09:00:00 +0000\n"
    "Message-ID: <o1@example.org>\nSubject: Allotment keys\n\nThe keys are under the pot.\n\n"
    "From x@example.org Mon Jan  1 00:00:00 2024\n"
    "From: me@example.net\nTo: zoe@example.org\nDate: Thu, 11 Jan 2024 09:00:00 +0000\n"
    "Message-ID: <o2@example.net>\nSubject: Seed order\n\nOrdered the beans.\n\n";

// The collector's own times (not those of the messages, all before 2026).
const std::regex kNow(R"(20(?!24|25)\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// A store built by the real binary with three runs: 1 and 2 are the same sample file into the
// Gmail source, 3 is the other file into "work". The tests count on these numbers, so another drop
// here changes the expected run ids, run counts and removal messages.
class StoreWithTwoSources : public testing::Test {
 protected:
  void SetUp() override {
    // examples/sample.mbox: four messages (three received, one sent by
    // you@example.com), in three threads, from 2025-03-03 to 2025-03-05.
    testutil::WriteFile(sample_,
                        testutil::ReadFile(std::string(ZC_FIXTURES) + "/../../examples/sample.mbox"));
    testutil::WriteFile(other_, kOther);
    // The second drop of the unchanged sample adds a run but no messages, which is why that source
    // has two runs and still four messages.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"drop", sample_, "--self", "you@example.com", "--db", db_},
             {"drop", sample_, "--self", "you@example.com", "--db", db_},
             {"drop", other_, "--source", "work", "--kind", "outlook", "--name", "Work mail", "--self",
              "me@example.net", "--db", db_}}) {
      // These arguments already carry --db, so they go through Cli; Run would append it a second
      // time.
      CliResult r = Cli(args, home_.path());
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  // Runs a command against the fixture's store. An empty input takes the plain Cli route with
  // nothing to answer a question, which is how the "no answer" case of forget is made.
  CliResult Run(std::vector<std::string> args, const std::string& input = "") {
    // args is a copy taken by value, so the added words never reach the caller's list.
    args.insert(args.end(), {"--db", db_});
    return input.empty()
               ? Cli(args, home_.path())
               : testutil::RunWithInput(ZC_BINARY, args, {{"HOME", home_.path()}, {"TZ", "UTC"}}, input);
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  TempDir home_;
  const std::string db_ = home_ / "orvel.db";
  const std::string other_ = home_ / "other.mbox";
  const std::string sample_ = home_ / "sample.mbox";
};

// Checks both output forms whole. The text form folds the two runs of the sample into one input
// marked "(2 runs)" and shows the newest outcome; the JSON form lists both, run 2 before run 1.
TEST_F(StoreWithTwoSources, SourcesListsInputsNewestFirst) {
  CliResult text = Run({"sources"});
  EXPECT_EQ(text.status, 0) << text.err;
  // The hashes are taken from the files as written, so editing the sample or kOther does not break
  // them. The text shows the first 12 digits, the JSON the whole hash.
  const std::string hash = testutil::Sha256Sum(sample_);
  const std::string other_hash = testutil::Sha256Sum(other_);
  // Only the collector's clock times become NOW. A message time such as 2025-03-05T12:30:45Z
  // stays, because the pattern rejects years 2024 and 2025, and so the spans are still compared
  // exactly.
  EXPECT_EQ(std::regex_replace(text.out, kNow, "NOW"),
            "orvel: " + db_ +
                "\n"
                "source gmail:you@example.com (gmail, file-drop)\n"
                "  messages:  4 (in: 3  out: 1)  threads: 3\n"
                "  span:      2025-03-03T08:14:02+01:00 \u2192 2025-03-05T12:30:45Z\n"
                "  addresses: you@example.com\n"
                "  added:     NOW\n"
                "  inputs, newest first:\n"
                "    " +
                sample_ + "  (sha256 " + hash.substr(0, 12) +
                "\u2026)\n"
                "      NOW  ok: unchanged since it was last collected  (2 runs)\n"
                "source work (outlook, file-drop)\n"
                "  name:      Work mail\n"
                "  messages:  2 (in: 1  out: 1)  threads: 2\n"
                "  span:      2024-01-10T09:00:00Z \u2192 2024-01-11T09:00:00Z\n"
                "  addresses: me@example.net\n"
                "  added:     NOW\n"
                "  inputs, newest first:\n"
                "    " +
                other_ + "  (sha256 " + other_hash.substr(0, 12) +
                "\u2026)\n"
                "      NOW  ok: 2 new, 0 duplicate\n");

  CliResult json = Run({"sources", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The comparison is of the raw string, so key order counts too. The run that found the file
  // unchanged has "#unchanged" in place of the hash and reports 0 new and 0 duplicate: the four
  // known messages are not counted as duplicates.
  EXPECT_EQ(
      std::regex_replace(json.out, kNow, "NOW"),
      "{\"store\":\"" + db_ +
          "\",\"exists\":true,\"sources\":["
          "{\"source_id\":\"gmail:you@example.com\",\"kind\":\"gmail\",\"channel\":\"file-drop\","
          "\"display_name\":\"\",\"created_at\":\"NOW\",\"self_addrs\":[\"you@example.com\"],\"messages\":4,"
          "\"in\":3,\"out\":1,\"first_ts\":\"2025-03-03T08:14:02+01:00\",\"last_ts\":\"2025-03-05T12:30:"
          "45Z\","
          "\"threads\":3,\"runs\":["
          "{\"run_id\":2,\"input_ref\":\"" +
          sample_ +
          "#unchanged\",\"started_at\":\"NOW\",\"finished_at\":\"NOW\",\"status\":\"ok\",\"messages_new\":0,"
          "\"messages_dup\":0,\"error\":\"\"},"
          "{\"run_id\":1,\"input_ref\":\"" +
          sample_ + "#sha256:" + hash +
          "\",\"started_at\":\"NOW\",\"finished_at\":\"NOW\",\"status\":\"ok\",\"messages_new\":4,"
          "\"messages_dup\":0,\"error\":\"\"}]},"
          "{\"source_id\":\"work\",\"kind\":\"outlook\",\"channel\":\"file-drop\",\"display_name\":\"Work "
          "mail\","
          "\"created_at\":\"NOW\",\"self_addrs\":[\"me@example.net\"],\"messages\":2,\"in\":1,\"out\":1,"
          "\"first_ts\":\"2024-01-10T09:00:00Z\",\"last_ts\":\"2024-01-11T09:00:00Z\",\"threads\":2,\"runs\":"
          "["
          "{\"run_id\":3,\"input_ref\":\"" +
          other_ + "#sha256:" + other_hash +
          "\",\"started_at\":\"NOW\",\"finished_at\":\"NOW\",\"status\":\"ok\",\"messages_new\":2,"
          "\"messages_dup\":0,\"error\":\"\"}]}]}\n");
}

// Having no store is an ordinary answer for sources, with exit status 0, unlike forget, which
// fails on it.
TEST(SourcesTest, NoStore) {
  TempDir home;
  // The parent folder is absent as well, so the last check can tell whether a mere listing created
  // anything on the way to the store.
  const std::string db = home / "none/orvel.db";
  CliResult text = Cli({"sources", "--db", db}, home.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, "orvel: no store yet at " + db +
                          "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n");
  EXPECT_EQ(Cli({"sources", "--json", "--db", db}, home.path()).out,
            "{\"store\":\"" + db + "\",\"exists\":false,\"sources\":[]}\n");
  EXPECT_FALSE(testutil::Exists(home / "none"));
}

// The checks a store must pass after a source is gone.
void ExpectSound(const std::string& db) {
  testutil::StoreQuery q(db);
  EXPECT_EQ(q.Column("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testutil::FiguresVsCount(q), "");
  // A separate read-write connection, because the index check below is written as an INSERT
  // statement.
  sqlite3* raw = nullptr;
  // A fatal assertion in a helper leaves only the helper; the calling test goes on and is still
  // marked as failed.
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The index against its content table, row by row.
  char* err = nullptr;
  // FTS5 takes commands as inserts into the column named after the table, so this adds no row. The
  // rank value 1 asks it to compare the index with the content table as well; without it only the
  // index's own structure is checked. A mismatch makes the statement fail.
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  // err is still null when the check passed, and sqlite3_free does nothing with a null pointer.
  sqlite3_free(err);
  sqlite3_close(raw);
}

// Goes from refused answers, through an accepted one, to --yes on the last source. The order
// matters: the declined rounds need the store as the fixture left it, and the last step needs
// "work" already gone.
TEST_F(StoreWithTwoSources, ForgetAsksThenRemovesOneSourceWhole) {
  // Another store beside it, which nothing here may touch.
  const std::string second = home_ / "second.db";
  // The second store also has a source called "work", so a removal that went by the id in the
  // wrong store would change its hash.
  ASSERT_EQ(
      Cli({"drop", sample_, "--source", "work", "--self", "you@example.com", "--db", second}, home_.path())
          .status,
      0);
  const std::string second_hash = testutil::Sha256Sum(second);
  const std::string before = testutil::Sha256Sum(db_);

  struct Declined {
    std::string input;
    std::string err_tail;
  };
  // Silence, a plain no and a near miss. "yess" shows that an answer merely starting with "yes" is
  // not taken as consent.
  const Declined declined[] = {
      {"",
       "zelvar-collect: nothing removed: no answer on standard input (pass --yes to forget without "
       "asking)\n"},
      {"n\n", "zelvar-collect: nothing removed\n"},
      {"yess\n", "zelvar-collect: nothing removed\n"},
  };
  const std::string question = "forget source work in " + db_ +
                               ":\n  2 messages and 1 run record will be removed; this cannot be undone.\n"
                               "remove them? [y/N] ";
  for (const Declined& d : declined) {
    SCOPED_TRACE(d.input);
    CliResult r = Run({"forget", "work"}, d.input);
    EXPECT_EQ(r.status, 1);
    // The question and the refusal both go to standard error, leaving standard output empty for
    // anything that reads it.
    EXPECT_EQ(r.out, "");
    // A typed answer brings its own line end, which is not part of the program's output. Without
    // an answer the program has to end the question's line itself, so only the empty input expects
    // the extra newline.
    EXPECT_EQ(r.err, question + (d.input.empty() ? "\n" : "") + d.err_tail);
    EXPECT_EQ(testutil::Sha256Sum(db_), before);
  }

  // Case and surrounding blanks in the answer do not matter.
  CliResult yes = Run({"forget", "work"}, " Y \n");
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.err, question);
  EXPECT_EQ(yes.out, "forgot work \u2192 " + db_ + "\n  removed:  2 messages, 1 run record\n");

  EXPECT_FALSE(testutil::Exists(db_ + "-wal"));
  EXPECT_FALSE(testutil::Exists(db_ + "-shm"));
  ExpectSound(db_);
  {
    // The block ends this query object's life before the binary is run on the same store again.
    testutil::StoreQuery q(db_);
    for (const char* table : {"messages", "collect_runs", "source_figures", "store_marks", "sources"}) {
      EXPECT_EQ(q.Int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE source_id = 'work'"), 0)
          << table;
    }
    // This count has no source filter: the finished runs of the source that stays must have no
    // owner rows either.
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM collect_run_owners"), 0);
    // The other source keeps all it had.
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages WHERE source_id = 'gmail:you@example.com'"), 4);
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM collect_runs WHERE source_id = 'gmail:you@example.com'"), 2);
    // Three received, one sent, three threads, the same as sources reported before the removal.
    // The query has no filter, so it reads whatever rows the table still holds.
    EXPECT_EQ(q.Column("SELECT n_in || ' ' || n_out || ' ' || threads FROM source_figures"), "3 1 3");
  }
  // Its words are gone from the index; the other source's are found.
  EXPECT_EQ(Run({"search", "beans"}).out, "no messages match\n");
  // A word that is still found shows that the index works, so the empty answer for "beans" comes
  // from the removal and not from an index that lost everything.
  EXPECT_EQ(Run({"search", "rakes"}).out, "2025-03-05  ben.okafor@example.com  Shed inventory\n");
  EXPECT_EQ(testutil::Sha256Sum(second), second_hash);

  // --yes does not ask; the last source leaves an empty store.
  CliResult last = Run({"forget", "--yes", "gmail:you@example.com"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.err, "");
  // Two run records, since the fixture dropped the sample twice.
  EXPECT_EQ(last.out,
            "forgot gmail:you@example.com \u2192 " + db_ + "\n  removed:  4 messages, 2 run records\n");
  ExpectSound(db_);
  testutil::StoreQuery q(db_);
  for (const char* table : {"messages", "collect_runs", "source_figures", "sources"}) {
    EXPECT_EQ(q.Int(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(StoreWithTwoSources, ForgetRefusals) {
  const std::string before = testutil::Sha256Sum(db_);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The number of ids is checked before they are looked up or a question is asked: "a" and "b" are
  // not sources here, yet the error is about the count.
  const Case cases[] = {
      {{"forget", "nope", "--yes"},
       1,
       "zelvar-collect: no source \"nope\" in " + db_ + " (its sources: gmail:you@example.com, work)\n"},
      {{"forget", "--yes"},
       1,
       "zelvar-collect: forget needs exactly one source id (got 0); zelvar-collect sources lists them\n"},
      {{"forget", "a", "b"},
       1,
       "zelvar-collect: forget needs exactly one source id (got 2); zelvar-collect sources lists them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(testutil::Sha256Sum(db_), before);

  // Called through Cli because Run would add the fixture's own --db.
  CliResult missing = Cli({"forget", "work", "--yes", "--db", home_ / "x/orvel.db"}, home_.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zelvar-collect: no store yet at " + (home_ / "x/orvel.db") + "\n");
  EXPECT_FALSE(testutil::Exists(home_ / "x"));

  // A collection still writing into the source (this process, alive).
  {
    auto s = store::Open(db_);
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::BeginRun(*s, "work", "still going"));
    // The connection is closed but the run is left unfinished, so what stops forget is the
    // recorded run and not a lock held by this test.
    ASSERT_TRUE(s->Close());
  }
  // --yes skips the question only; it does not override a running collection.
  CliResult running = Run({"forget", "work", "--yes"});
  EXPECT_EQ(running.status, 1);
  EXPECT_EQ(
      running.err,
      "zelvar-collect: forget: a collection into \"work\" is still running; forget the source once it has "
      "finished\n");
  testutil::StoreQuery q(db_);
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages WHERE source_id = 'work'"), 2);
}

}  // namespace
}  // namespace zc

namespace zc {
namespace {

// The same messages (and so the same thread keys) in two sources: the
// figures of the one kept must not move when the other goes.
TEST(ForgetTest, SharedThreadsKeepTheOtherSourcesFigures) {
  TempDir home;
  const std::string db = home / "orvel.db";
  const std::string sample = home / "sample.mbox";
  testutil::WriteFile(sample, testutil::ReadFile(std::string(ZC_FIXTURES) + "/../../examples/sample.mbox"));
  // Each source gets its own copy of the four messages, though the files and thread keys are the
  // same.
  for (const char* source : {"a", "b"}) {
    ASSERT_EQ(Cli({"drop", sample, "--source", source, "--self", "you@example.com", "--db", db}, home.path())
                  .status,
              0);
  }
  // The source filled first is the one that goes, so the figures that must survive belong to the
  // one that came second.
  CliResult r = Cli({"forget", "a", "--yes", "--db", db}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectSound(db);
  testutil::StoreQuery q(db);
  // The same figures a store with the sample alone would give: 3 in, 1 out, 3 threads.
  EXPECT_EQ(
      q.Column(
          "SELECT source_id || ' ' || n_in || ' ' || n_out || ' ' || first_ts || ' ' || last_ts || ' ' || "
          "threads FROM source_figures"),
      "b 3 1 2025-03-03T08:14:02+01:00 2025-03-05T12:30:45Z 3");
}

// Help goes to standard error with exit status 0, and is given even where other words precede the
// flag, as in "forget x --help", with no store present.
TEST(ForgetTest, EachCommandHasItsHelp) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string synopsis;  // the line that names the command and its words
  };
  const Case cases[] = {
      {{"search", "--help"}, "zelvar-collect search <words…> [--source id] [--limit N] [--json] [--raw]"},
      {{"search", "word", "-h"}, "zelvar-collect search <words…> [--source id] [--limit N] [--json] [--raw]"},
      {{"sources", "-help"}, "zelvar-collect sources [--json] [--db /path/to/orvel.db]"},
      {{"forget", "x", "--help"}, "zelvar-collect forget <source-id> [--yes] [--db /path/to/orvel.db]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The same help as "help <command>" gives, wherever the flag stands.
    EXPECT_EQ(r.err, Cli({"help", c.args[0]}, home.path()).err);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Usage of " + c.args[0] + ":");
    EXPECT_NE(r.err.find("\n  -db string\n"), std::string::npos) << r.err;
    // The newlines on both sides make this a match of the whole line, not of a part of a longer
    // one.
    EXPECT_NE(r.err.find("\n" + c.synopsis + "\n"), std::string::npos) << r.err;
    // Every line fits an 80-column terminal.
    size_t start = 0;
    // Walks the text by its line ends; start moves to just past the newline found.
    for (size_t nl; (nl = r.err.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = r.err.substr(start, nl - start);
      // size() counts bytes, while characters such as the ellipsis take three bytes for one
      // column, so two are taken off for each lead byte 0xE2. The search synopsis is 75 bytes long
      // and counts as 73 columns.
      EXPECT_LE(line.size() - 2 * static_cast<size_t>(std::count(line.begin(), line.end(), '\xe2')), 80u)
          << line;
    }
  }
  // Library is where the default store would go, so asking for help must not create it.
  EXPECT_FALSE(testutil::Exists(home / "Library"));
}

}  // namespace
}  // namespace zc
