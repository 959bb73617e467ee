// What a collection says and records when it is stopped or starved from
// outside: signals, a closed standard error, a file-size limit, a second
// collector, a store of a newer version.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/collect_test.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using e2e::generatedMbox;
using e2e::StoreDb;
using testutil::CliResult;

class RunRecordTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"HOME", home_.path()}}; }
  std::vector<std::string> dropArgs(const std::string& file, const std::string& db) const {
    return {"drop", file, "--self", "me@example.com", "--db", db};
  }
  std::string write(const std::string& name, const std::string& content) {
    testutil::WriteFile(home_ / name, content);
    return home_ / name;
  }
  testutil::TempDir home_;
};

TEST_F(RunRecordTest, InterruptingSignalFinishesTheRunAsFailed) {
  // Large enough that the drop is still writing when the signal comes
  // right after its first commit.
  const std::string big = write("big.mbox", generatedMbox(20000));
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const std::string db = home_ / ("sig" + std::to_string(sig) + ".db");
    testutil::Child child(ZC_BINARY, dropArgs(big, db), env(), /*err_terminal=*/true);
    ASSERT_TRUE(child.WaitForErr(" dup"));
    child.Signal(sig);
    CliResult r = child.Wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_NE(r.err.find("zelvar-collect: interrupted\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");

    StoreDb s(db);
    const int64_t stored = s.Int("SELECT count(*) FROM messages");
    EXPECT_GE(stored, 500);
    EXPECT_LT(stored, 20000);
    EXPECT_EQ(stored % 500, 0) << "only whole batches are committed";
    EXPECT_EQ(s.Text("SELECT status || '|' || error || '|' || (finished_at IS NOT NULL) FROM collect_runs"),
              "failed|interrupted|1");
    EXPECT_EQ(s.Int("SELECT messages_new FROM collect_runs"), stored);
    EXPECT_EQ(s.Int("SELECT messages_dup FROM collect_runs"), 0);
    EXPECT_EQ(s.Text("SELECT v FROM messages_fts_config WHERE k = 'automerge'"), "4")
        << "the merge setting is put back";
    testutil::StoreQuery q(db);
    EXPECT_EQ(testutil::FiguresVsCount(q), "");
  }
}

TEST_F(RunRecordTest, InterruptStopsAStreamOfUnparsableMessages) {
  // One batch of mail, then a run of messages that all fail to parse, far
  // longer than it takes to answer a Ctrl-C: none of them reaches the
  // writer.
  std::string mbox = generatedMbox(500);
  constexpr int kJunk = 2'000'000;
  mbox.reserve(mbox.size() + kJunk * 45);
  for (int i = 0; i < kJunk; ++i) mbox += "From x\nthis header line has no colon\n\nbody\n\n";
  const std::string file = write("junk.mbox", mbox);
  mbox = std::string();
  const std::string db = home_ / "junk.db";
  // The progress line, on a terminal, says when the first batch is in,
  // and keeps moving while the messages after it fail.
  testutil::Child child(ZC_BINARY, dropArgs(file, db), env(), /*err_terminal=*/true);
  ASSERT_TRUE(child.WaitForErr("…500 new, 0 dup \u00b7"));
  ASSERT_TRUE(child.WaitForErr("…500 new, 0 dup, 2000 skipped \u00b7"));
  child.Signal(SIGINT);
  // Stopped where it was, not at the end of the file: a collector still
  // reading after a few seconds is ended so the test can say so.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) child.Signal(SIGKILL);
  });
  CliResult r = child.Wait();
  ended = true;
  watchdog.join();
  EXPECT_EQ(r.status, 128 + SIGINT) << "still reading after the interrupt";
  EXPECT_NE(r.err.find("zelvar-collect: interrupted\n"), std::string::npos) << r.err;

  StoreDb s(db);
  EXPECT_EQ(s.Int("SELECT count(*) FROM messages"), 500);
  EXPECT_EQ(s.Text("SELECT status || '|' || error || '|' || messages_new FROM collect_runs"),
            "failed|interrupted|500");
}

TEST_F(RunRecordTest, ClosedStandardErrorDoesNotStopTheDrop) {
  const std::string big = write("big.mbox", generatedMbox(5000));
  const std::string db = home_ / "orvel.db";
  // The reader of standard error is gone before the first progress line.
  CliResult r = testutil::Run("/bin/bash",
                              {"-c", "\"$@\" 2>&1 >/dev/null | true; echo \"${PIPESTATUS[0]}\"", "bash",
                               ZC_BINARY, "drop", big, "--self", "me@example.com", "--db", db},
                              env());
  EXPECT_EQ(r.out, "0\n") << r.err;
  StoreDb s(db);
  EXPECT_EQ(s.Int("SELECT count(*) FROM messages"), 5000);
  EXPECT_EQ(s.Text("SELECT status || '|' || messages_new FROM collect_runs"), "ok|5000");
}

TEST_F(RunRecordTest, FileSizeLimitFailsTheWriteWithAMessage) {
  const std::string big = write("big.mbox", generatedMbox(5000, 2000));
  const std::string db = home_ / "orvel.db";
  // 2,000 KiB: the store outgrows it within the run.
  CliResult r = testutil::Run("/bin/bash",
                              {"-c", "ulimit -f 2000; exec \"$@\"", "bash", ZC_BINARY, "drop", big, "--self",
                               "me@example.com", "--db", db},
                              env());
  EXPECT_EQ(r.status, 1) << "ended by its own message, not by SIGXFSZ: " << r.err;
  EXPECT_NE(r.err.find("zelvar-collect: "), std::string::npos) << r.err;
  StoreDb s(db);
  EXPECT_EQ(s.Text("PRAGMA integrity_check"), "ok");
  const int64_t stored = s.Int("SELECT count(*) FROM messages");
  EXPECT_EQ(s.Text("SELECT status FROM collect_runs"), "failed");
  EXPECT_EQ(s.Int("SELECT messages_new FROM collect_runs"), stored);
  EXPECT_NE(s.Text("SELECT error FROM collect_runs"), "<null>");
}

TEST_F(RunRecordTest, SimultaneousFirstDropsOfOneNewSource) {
  const std::string small = write("small.mbox", generatedMbox(3));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string db = home_ / ("race" + std::to_string(round) + ".db");
    // The store exists, the source does not: the collectors race to
    // register it.
    const std::string empty = write("empty.mbox", "");
    ASSERT_EQ(
        testutil::Run(ZC_BINARY,
                      {"drop", empty, "--source", "other:x", "--self", "x@example.com", "--db", db}, env())
            .status,
        0);
    std::vector<std::unique_ptr<testutil::Child>> children;
    for (int i = 0; i < 4; ++i) {
      children.push_back(std::make_unique<testutil::Child>(ZC_BINARY, dropArgs(small, db), env()));
    }
    for (auto& c : children) {
      CliResult r = c->Wait();
      EXPECT_EQ(r.status, 0) << r.err;
    }
    StoreDb s(db);
    EXPECT_EQ(s.Int("SELECT count(*) FROM sources WHERE source_id = 'gmail:me@example.com'"), 1);
    EXPECT_EQ(s.Int("SELECT count(*) FROM messages"), 3);
    EXPECT_EQ(
        s.Int("SELECT count(*) FROM collect_runs WHERE status = 'ok' AND source_id = 'gmail:me@example.com'"),
        4);
    testutil::StoreQuery q(db);
    EXPECT_EQ(testutil::FiguresVsCount(q), "") << "three new rows, nine duplicates, four collectors";
  }
}

TEST_F(RunRecordTest, StoreOfANewerVersionIsRefusedAndLeftAlone) {
  const std::string db = home_ / "orvel.db";
  const std::string mbox = write("a.mbox", generatedMbox(2));
  ASSERT_EQ(testutil::Run(ZC_BINARY, dropArgs(mbox, db), env()).status, 0);
  {
    StoreDb s(db);
    ASSERT_EQ(s.Exec("UPDATE schema_meta SET value = '3' WHERE key = 'schema_version'"), "");
  }
  const std::string before = testutil::ReadFile(db);
  const std::string want = "zelvar-collect: open store: " + db +
                           " has schema version 3, newer than version 2 that this build "
                           "writes; it was left unchanged\n";
  for (const std::vector<std::string>& args :
       {dropArgs(mbox, db), std::vector<std::string>{"status", "--db", db}}) {
    SCOPED_TRACE(args[0]);
    CliResult r = testutil::Run(ZC_BINARY, args, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want);
  }
  EXPECT_EQ(testutil::ReadFile(db), before) << "not one byte changed";
  EXPECT_FALSE(testutil::Exists(db + "-wal"));
}

}  // namespace
}  // namespace zc
