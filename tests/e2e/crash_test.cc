// A drop killed outright (SIGKILL: no handler runs) at several points must
// leave a sound store that holds exactly its committed batches, each with
// its index entry, and a run record that shows them; dropping again
// completes the store without duplicates.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/collect_test.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using e2e::StoreDb;
using testutil::CliResult;

constexpr int kMessages = 4000;

// Checks what every store must satisfy after a kill; returns the number
// of messages it holds.
int64_t checkSound(const std::string& db) {
  StoreDb s(db);
  EXPECT_EQ(s.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(s.Exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"), "");
  const int64_t stored = s.Int("SELECT count(*) FROM messages");
  EXPECT_EQ(s.Int("SELECT count(*) FROM messages WHERE rowid NOT IN "
                  "(SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'corpusword')"),
            0)
      << "every stored message is found through the index";
  EXPECT_EQ(s.Int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'corpusword'"), stored);
  EXPECT_TRUE(stored % 500 == 0 || stored == kMessages) << stored << ": only whole batches are committed";
  testutil::StoreQuery q(db);
  EXPECT_EQ(testutil::FiguresVsCount(q), "") << "the summary's figures hold the committed rows";
  return stored;
}

TEST(CrashTest, KilledDropLeavesASoundStoreAndARecordOfItsCommits) {
  testutil::TempDir home;
  const std::string mbox = home / "big.mbox";
  testutil::WriteFile(mbox, e2e::generatedMbox(kMessages));
  const std::map<std::string, std::string> env{{"HOME", home.path()}};
  const std::string empty = home / "empty.mbox";
  testutil::WriteFile(empty, "");
  const std::string total = "…" + std::to_string(kMessages) + " new, 0 dup";

  struct Case {
    const char* point;
    std::string mark;  // killed once standard error (a terminal) shows this
    int occurrences;
    int delay_ms;
  };
  const Case cases[] = {
      {"while hashing", "hashing big.mbox", 1, 0},
      {"right after the first commit", " dup", 1, 0},
      {"inside a batch", " dup", 3, 4},
      {"after the last commit, while closing", total, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string db = home / ("kill" + std::to_string(n++) + ".db");
    const std::vector<std::string> args{"drop", mbox, "--self", "me@example.com", "--db", db};
    {
      testutil::Child child(ZC_BINARY, args, env, /*err_terminal=*/true);
      ASSERT_TRUE(child.WaitForErr(c.mark, c.occurrences));
      if (c.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      child.Signal(SIGKILL);
      EXPECT_EQ(child.Wait().status, 128 + SIGKILL);
    }
    if (!testutil::Exists(db)) continue;  // killed before the store was made

    const int64_t stored = checkSound(db);
    bool left_open = false;
    bool marked = false;
    {
      StoreDb s(db);
      // The file's mark is written with the last batch, never before it.
      marked = s.Int("SELECT count(*) FROM store_marks") == 1;
      if (marked) {
        EXPECT_EQ(stored, kMessages);
      }
      const int64_t runs = s.Int("SELECT count(*) FROM collect_runs");
      left_open = runs == 1 && s.Int("SELECT finished_at IS NULL FROM collect_runs") == 1;
      EXPECT_LE(runs, 1);
      if (runs == 1) {
        EXPECT_EQ(s.Int("SELECT messages_new FROM collect_runs"), stored)
            << "the run shows what was committed";
        EXPECT_EQ(s.Int("SELECT messages_dup FROM collect_runs"), 0);
      } else {
        EXPECT_EQ(stored, 0);
      }
    }

    // status only reads: the store stays as the kill left it.
    const std::string killed = testutil::ReadFile(db);
    ASSERT_EQ(testutil::Run(ZC_BINARY, {"status", "--db", db}, env).status, 0);
    EXPECT_EQ(testutil::ReadFile(db), killed);
    // Any later open for writing puts back the merge setting the killed
    // run changed (an empty drop into another source opens the store and
    // collects nothing).
    ASSERT_EQ(
        testutil::Run(ZC_BINARY,
                      {"drop", empty, "--source", "other:x", "--self", "x@example.com", "--db", db}, env)
            .status,
        0);
    CliResult status = testutil::Run(ZC_BINARY, {"status", "--db", db}, env);
    ASSERT_EQ(status.status, 0);
    {
      StoreDb s(db);
      if (left_open) {
        EXPECT_EQ(s.Text("SELECT status || '|' || error || '|' || (finished_at IS NOT NULL) || '|' || "
                         "messages_new FROM collect_runs"),
                  "failed|interrupted|1|" + std::to_string(stored));
        EXPECT_NE(status.out.find(" (failed)\n"), std::string::npos) << status.out;
      }
      const std::string automerge = s.Text("SELECT v FROM messages_fts_config WHERE k = 'automerge'");
      EXPECT_TRUE(automerge == "4" || automerge == "<none>") << automerge;
      EXPECT_EQ(s.Int("SELECT count(*) FROM schema_meta"), 1);
    }

    CliResult again = testutil::Run(ZC_BINARY, args, env);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(checkSound(db), kMessages);
    StoreDb s(db);
    // A file marked as read to its end by the killed run is not read again.
    const std::string expected_dup = marked ? "0" : std::to_string(stored);
    EXPECT_EQ(s.Text("SELECT status || '|' || messages_new || '|' || messages_dup FROM collect_runs "
                     "ORDER BY run_id DESC LIMIT 1"),
              "ok|" + std::to_string(kMessages - stored) + "|" + expected_dup);
    EXPECT_EQ(s.Int("SELECT count(DISTINCT subject) FROM messages"), kMessages) << "no message twice";
  }
}

}  // namespace
}  // namespace zc
