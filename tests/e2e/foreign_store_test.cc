// Files at the store path that are not stores of this program: every
// command refuses them in one sentence and leaves them byte for byte as
// they were. And status only ever reads a store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collect_test.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::Exists;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kFakeBin = std::string(ZC_FIXTURES) + "/../e2e/fakebin";

// Runs statements on a new database file with the system's SQLite.
void makeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

class ForeignStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // A synced Thunderbird profile and an installed Thunderbird, so that
    // drop-thunderbird and onboard get as far as opening the store.
    const std::string inbox =
        home() + "/Library/Thunderbird/Profiles/p.default/ImapMail/outlook.office365.com/INBOX";
    std::filesystem::create_directories(std::filesystem::path(inbox).parent_path());
    WriteFile(inbox, e2e::generatedMbox(3));
    std::filesystem::create_directories(root_ / "Applications/Thunderbird.app");
    mbox_ = root_ / "in.mbox";
    WriteFile(mbox_, e2e::generatedMbox(3));
  }
  std::string home() const { return root_ / "home"; }
  CliResult run(const std::vector<std::string>& args) {
    return testutil::Run(ZC_BINARY, args,
                         {{"HOME", home()},
                          {"TZ", "UTC"},
                          {"PATH", kFakeBin + ":/usr/bin:/bin"},
                          {"ZELVAR_TEST_APPLICATIONS_DIR", root_ / "Applications"}});
  }
  // Every command that opens a store, pointed at `db`.
  std::vector<std::vector<std::string>> commands(const std::string& db) const {
    return {
        {"status", "--db", db},
        {"status", "--json", "--db", db},
        {"drop", mbox_, "--self", "me@example.com", "--db", db},
        {"drop-thunderbird", "--self", "me@example.com", "--db", db},
        {"onboard", "--self", "me@example.com", "--db", db, "--yes"},
    };
  }

  TempDir root_;
  std::string mbox_;
};

TEST_F(ForeignStoreTest, RefusedInOneSentenceAndLeftUnchanged) {
  const std::string other = root_ / "other.sqlite";
  makeDatabase(other,
               "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
               "INSERT INTO notes(body) VALUES ('keep me');");
  // A table of the same name, but not this program's version row.
  const std::string meta = root_ / "meta.sqlite";
  makeDatabase(meta,
               "CREATE TABLE schema_meta(key TEXT PRIMARY KEY, value TEXT); "
               "INSERT INTO schema_meta VALUES ('version', '7');");
  // Another program's database in write-ahead-log mode, left closed.
  const std::string wal = root_ / "wal.sqlite";
  makeDatabase(wal, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const std::string text = root_ / "x.mbox";
  WriteFile(text, e2e::generatedMbox(2));
  std::filesystem::create_directories(root_ / "folder");

  for (const std::string& file : {other, meta, wal, text}) {
    const std::string before = testutil::Sha256Sum(file);
    for (const auto& args : commands(file)) {
      SCOPED_TRACE(file + " " + args[0] + " " + args[1]);
      CliResult r = run(args);
      EXPECT_EQ(r.status, 1);
      const std::string want = "zelvar-collect: " + file + " is not a Zelvar store\n";
      ASSERT_GE(r.err.size(), want.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want) << r.err;
      if (args[0] != "onboard") {
        EXPECT_EQ(r.err, want);
      }
      EXPECT_EQ(testutil::Sha256Sum(file), before);
      for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(Exists(file + side)) << side;
    }
  }
  // A folder in the store's place.
  for (const auto& args : commands(root_ / "folder")) {
    SCOPED_TRACE(args[0]);
    CliResult r = run(args);
    EXPECT_EQ(r.status, 1);
    if (args[0] != "onboard") {
      EXPECT_EQ(r.err, "zelvar-collect: " + (root_ / "folder") + " is not a Zelvar store\n");
    }
  }
  // Nothing was collected anywhere else on the way.
  EXPECT_FALSE(Exists(home() + "/Library/Application Support/Zelvar/orvel.db"));
}

TEST_F(ForeignStoreTest, EmptyFileBecomesAStoreOnDropAndIsNoStoreForStatus) {
  const std::string db = root_ / "empty.db";
  WriteFile(db, "");
  CliResult st = run({"status", "--db", db});
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.out, "orvel: no store yet at " + db +
                        "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n");
  EXPECT_EQ(std::filesystem::file_size(db), 0u);
  CliResult drop = run({"drop", mbox_, "--self", "me@example.com", "--db", db});
  EXPECT_EQ(drop.status, 0) << drop.err;
  e2e::StoreDb s(db);
  EXPECT_EQ(s.Int("SELECT count(*) FROM messages"), 3);
}

TEST_F(ForeignStoreTest, StatusOnlyReads) {
  const std::string db = root_ / "orvel.db";
  ASSERT_EQ(run({"drop", mbox_, "--self", "me@example.com", "--db", db}).status, 0);
  const std::string before = testutil::Sha256Sum(db);
  CliResult r = run({"status", "--db", db});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  messages: 3 (fts rows: 3)\n"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::Sha256Sum(db), before) << "status wrote into the store";
  EXPECT_FALSE(Exists(db + "-wal"));

  // A store that a collection holds in WAL mode with a write open: status
  // reads the last committed state without waiting for the writer.
  {
    e2e::StoreDb writer(db);
    ASSERT_EQ(writer.Exec("PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; DELETE FROM collect_runs;"), "");
    CliResult during = run({"status", "--json", "--db", db});
    EXPECT_EQ(during.status, 0) << during.err;
    EXPECT_NE(during.out.find("\"messages\":3,"), std::string::npos) << during.out;
    EXPECT_NE(during.out.find("\"last_run_status\":\"ok\""), std::string::npos) << during.out;
    ASSERT_EQ(writer.Exec("ROLLBACK; PRAGMA journal_mode=DELETE;"), "");
  }
  const std::string after_writer = testutil::Sha256Sum(db);

  // A read-only file (permissions bind only where the tests do not run as
  // root).
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    CliResult ro = run({"status", "--db", db});
    EXPECT_EQ(ro.status, 0) << ro.err;
    EXPECT_NE(ro.out.find("  messages: 3 (fts rows: 3)\n"), std::string::npos) << ro.out;
    ASSERT_EQ(chmod(db.c_str(), 0644), 0);
  }
  EXPECT_EQ(testutil::Sha256Sum(db), after_writer);
}

}  // namespace
}  // namespace zc
