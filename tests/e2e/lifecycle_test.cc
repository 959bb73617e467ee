// The store after a command that did not end well: whatever stopped the
// collection (a bad input, Ctrl-C or SIGTERM, a kill), the file must end up
// as the extension reads it, one file in rollback-journal mode that a
// connection reading only its bytes can open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/collect_test.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using e2e::StoreDb;
using testutil::CliResult;

// Empty when `db` is one self-contained file: no -wal, -shm or -journal
// beside it, rollback-journal mode in its header (bytes 18 and 19 are 1),
// and a read-only connection that reads the main file alone (immutable=1,
// as a reader of the file's bytes does) opens it and finds `messages`
// messages. Else what is wrong.
std::string oneFile(const std::string& db, int64_t messages) {
  std::string wrong;
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    if (testutil::Exists(db + side)) wrong += std::string(side) + " beside it; ";
  }
  const std::string head = testutil::ReadFile(db).substr(0, 20);
  if (head.size() < 20 || head[18] != 1 || head[19] != 1) wrong += "header not in rollback-journal mode; ";
  sqlite3* raw = nullptr;
  const std::string uri = "file:" + db + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    wrong += "cannot open: " + std::string(sqlite3_errmsg(raw)) + "; ";
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT count(*) FROM messages", -1, &st, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
      wrong += "cannot read: " + std::string(sqlite3_errmsg(raw)) + "; ";
    } else if (sqlite3_column_int64(st, 0) != messages) {
      wrong += "holds " + std::to_string(sqlite3_column_int64(st, 0)) + " messages; ";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  for (const char* side : {"-wal", "-shm"}) {
    if (testutil::Exists(db + side)) wrong += std::string(side) + " made by reading; ";
  }
  return wrong;
}

class LifecycleTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = home_ / name;
    testutil::WriteFile(path, content);
    return path;
  }
  CliResult run(std::vector<std::string> args) { return testutil::Run(ZC_BINARY, args, env()); }
  CliResult dropInto(const std::string& db, const std::string& file, const std::string& source = "") {
    std::vector<std::string> args{"drop", file, "--self", "me@example.com", "--db", db};
    if (!source.empty()) args.insert(args.end(), {"--source", source});
    return run(args);
  }
  std::map<std::string, std::string> env() const { return {{"HOME", home_.path()}}; }

  testutil::TempDir home_;
};

TEST_F(LifecycleTest, FailedDropsLeaveOneFile) {
  const std::string db = home_ / "orvel.db";
  ASSERT_EQ(dropInto(db, write("good.mbox", e2e::generatedMbox(3))).status, 0);
  ASSERT_EQ(oneFile(db, 3), "");
  const std::string store_copy = write("copy.mbox", testutil::ReadFile(db));

  struct Case {
    std::string file;
    std::string error;  // what standard error ends with
  };
  const Case cases[] = {
      {std::string(ZC_OLM_DIR) + "/garbage.olm", " is not a zip archive\n"},
      {testutil::Fixture("zip/not-a-zip.zip"), " is not a zip archive\n"},
      {testutil::Fixture("zip/no-mbox.zip"),
       "no .mbox entries inside " + testutil::Fixture("zip/no-mbox.zip") + "\n"},
      {write("notes.pst", "From alice\nSubject: hi\n\nnot a data file\n"),
       (home_ / "notes.pst") + " is not an Outlook data file (.pst/.ost)\n"},
      {store_copy, "copy.mbox is a database, not a mail export\n"},
      {write("notes.txt", "shopping list: milk, bread\n"), "no messages found in notes.txt\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CliResult r = dropInto(db, c.file);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.error)) << r.err;
    EXPECT_EQ(oneFile(db, 3), "");
  }
}

TEST_F(LifecycleTest, InputsTheStoreNeedNotBeOpenedForAreRefusedBeforeIt) {
  // Nothing is made for a file that is refused on a look at it.
  const std::string db = home_ / "new/orvel.db";
  const std::string store_copy = home_ / "old.db";
  ASSERT_EQ(dropInto(store_copy, write("good.mbox", e2e::generatedMbox(1))).status, 0);
  for (const std::string& file :
       {write("notes.pst", "not a data file\n"), write("empty.ost", ""), store_copy}) {
    SCOPED_TRACE(file);
    CliResult r = dropInto(db, file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("hashing"), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::Exists(home_ / "new"));
  }
}

// Ctrl-C or SIGTERM (what launchd sends at logout and when the schedule is
// turned off) in the middle of a drop: the open batch is rolled back, the
// run is recorded as interrupted, and the store is closed.
TEST_F(LifecycleTest, SignalMidDropClosesTheStore) {
  const std::string mbox = write("big.mbox", e2e::generatedMbox(4000));
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string db = home_ / ("sig" + std::to_string(sig) + ".db");
    testutil::Child child(ZC_BINARY, {"drop", mbox, "--self", "me@example.com", "--db", db}, env(),
                          /*err_terminal=*/true);
    ASSERT_TRUE(child.WaitForErr(" dup"));
    child.Signal(sig);
    CliResult r = child.Wait();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_NE(r.err.find("zelvar-collect: interrupted"), std::string::npos) << r.err;
    const int64_t stored = StoreDb(db).Int("SELECT count(*) FROM messages");
    EXPECT_LT(stored, 4000);
    EXPECT_EQ(oneFile(db, stored), "");
    EXPECT_EQ(StoreDb(db).Text("SELECT status || '|' || error || '|' || messages_new FROM collect_runs"),
              "failed|interrupted|" + std::to_string(stored));
  }
}

// A kill leaves the store in write-ahead-log mode: the read-only commands
// say so (and show the killed run as interrupted) without writing, and the
// next collection puts the file back as one.
TEST_F(LifecycleTest, KilledDropIsReportedAndRepairedByTheNextCommand) {
  const std::string mbox = write("big.mbox", e2e::generatedMbox(4000));
  const std::string db = home_ / "Library/Application Support/Zelvar/orvel.db";  // where doctor looks
  {
    testutil::Child child(ZC_BINARY, {"drop", mbox, "--self", "me@example.com"}, env(),
                          /*err_terminal=*/true);
    ASSERT_TRUE(child.WaitForErr(" dup"));
    child.Signal(SIGKILL);
    ASSERT_EQ(child.Wait().status, 128 + SIGKILL);
  }
  ASSERT_TRUE(testutil::Exists(db + "-wal"));
  const std::string killed = testutil::ReadFile(db);

  CliResult status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find(" (interrupted)\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("store left in write-ahead-log mode"), std::string::npos) << status.out;
  CliResult doctor = run({"doctor"});
  EXPECT_NE(doctor.out.find("store left in write-ahead-log mode"), std::string::npos) << doctor.out;
  EXPECT_EQ(testutil::ReadFile(db), killed) << "the read-only commands wrote nothing";

  CliResult again = run({"drop", write("empty.mbox", ""), "--self", "me@example.com"});
  EXPECT_EQ(again.status, 0) << again.err;
  const int64_t stored = StoreDb(db).Int("SELECT count(*) FROM messages");
  EXPECT_EQ(oneFile(db, stored), "");
  status = run({"status"});
  EXPECT_EQ(status.out.find("write-ahead-log"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" (ok)\n"), std::string::npos) << status.out;
}

// Another program reading the store as a collection closes it keeps the
// file in write-ahead-log mode: the drop says so and fails, and once the
// reader is gone, status says the store was left so.
TEST_F(LifecycleTest, CloseThatCannotLeaveOneFileFails) {
  const std::string mbox = write("big.mbox", e2e::generatedMbox(4000));
  const std::string db = home_ / "orvel.db";
  CliResult r;
  {
    testutil::Child child(ZC_BINARY, {"drop", mbox, "--self", "me@example.com", "--db", db}, env(),
                          /*err_terminal=*/true);
    ASSERT_TRUE(child.WaitForErr(" dup"));
    StoreDb reader(db);
    ASSERT_EQ(reader.Exec("BEGIN"), "");
    ASSERT_GE(reader.Int("SELECT count(*) FROM messages"), 0);
    r = child.Wait();
    ASSERT_EQ(reader.Exec("COMMIT"), "");
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zelvar-collect: " + db + " stays in write-ahead-log mode"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("4000 new"), std::string::npos) << r.out;
  CliResult status = run({"status", "--db", db});
  EXPECT_NE(status.out.find("store left in write-ahead-log mode"), std::string::npos) << status.out;
  ASSERT_EQ(run({"drop", mbox, "--self", "me@example.com", "--db", db}).status, 0);
  EXPECT_EQ(oneFile(db, 4000), "");
}

// A file in which no message is found is an error that leaves nothing
// behind it; a leading "~/" in the store path is the home folder.
TEST_F(LifecycleTest, FilesWithoutMailAndTheStorePath) {
  const std::string mail = write("one.mbox", e2e::generatedMbox(1));
  const std::string notes = write("notes.txt", "shopping list: milk, bread\n");
  const std::string photo =
      write("photo.jpg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + "pixels");
  const std::string empty = write("empty.mbox", "");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string db;  // the store it must use
    int status;
    std::string err;  // the last line of standard error
    bool store_after;
    int64_t messages_after, sources_after, failed_runs_after;
  };
  const std::string fresh = home_ / "fresh/orvel.db";
  const std::string kept = home_ / "kept.db";
  ASSERT_EQ(dropInto(kept, mail).status, 0);  // source gmail:me@example.com, one run
  const Case cases[] = {
      {"no store yet",
       {"drop", notes, "--self", "me@example.com", "--db", fresh},
       fresh,
       1,
       "zelvar-collect: no messages found in notes.txt\n",
       false,
       0,
       0,
       0},
      {"a new source in a store",
       {"drop", photo, "--self", "me@example.com", "--db", kept, "--source", "x:y"},
       kept,
       1,
       "zelvar-collect: no messages found in photo.jpg\n",
       true,
       1,
       1,
       1},
      {"the known source",
       {"drop", notes, "--self", "me@example.com", "--db", kept},
       kept,
       1,
       "zelvar-collect: no messages found in notes.txt\n",
       true,
       1,
       1,
       2},
      {"a second time",
       {"drop", notes, "--self", "me@example.com", "--db", kept},
       kept,
       1,
       "zelvar-collect: no messages found in notes.txt\n",
       true,
       1,
       1,
       3},
      {"an empty file",
       {"drop", empty, "--self", "me@example.com", "--db", fresh},
       fresh,
       0,
       "hashing empty.mbox…\n",
       true,
       0,
       1,
       0},
      {"--db=~/",
       {"drop", mail, "--self", "me@example.com", "--db=~/t.db"},
       home_ / "t.db",
       0,
       "hashing one.mbox…\n",
       true,
       1,
       1,
       0},
      {"--db ~/ unexpanded",
       {"drop", mail, "--self", "me@example.com", "--db", "~/sub/u.db"},
       home_ / "sub/u.db",
       0,
       "hashing one.mbox…\n",
       true,
       1,
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CliResult r = testutil::Run(ZC_BINARY, c.args, env(), home_.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(testutil::Exists(c.db), c.store_after);
    if (!c.store_after) {
      EXPECT_FALSE(testutil::Exists(home_ / "fresh")) << "no folder made for it either";
      continue;
    }
    EXPECT_EQ(oneFile(c.db, c.messages_after), "");
    testutil::StoreQuery q(c.db);
    EXPECT_EQ(q.Int("SELECT count(*) FROM sources"), c.sources_after);
    EXPECT_EQ(
        q.Int(
            "SELECT count(*) FROM collect_runs WHERE status = 'failed' AND error LIKE 'no messages found%'"),
        c.failed_runs_after);
  }
  EXPECT_FALSE(testutil::Exists(home_ / "~"));
  CliResult status = testutil::Run(ZC_BINARY, {"status", "--db=~/t.db"}, env());
  EXPECT_EQ(status.out.rfind("orvel: " + (home_ / "t.db") + "\n", 0), 0u) << status.out;
}

}  // namespace
}  // namespace zc
