// The entry, flag handling and the status command, run as the real binary.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "store/insert_batch.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::Exists;
using testutil::TempDir;

CliResult Cli(const std::vector<std::string>& args, const std::string& home) {
  return testutil::Run(ZC_BINARY, args, {{"HOME", home}, {"TZ", "UTC"}});
}

const std::string kUsage =
    "zelvar-collect \u2014 Zelvar companion collector\n"
    "\n"
    "Usage:\n"
    "  zelvar-collect drop <file.mbox|takeout.zip|export.pst> --self you@example.com[,addr2,\u2026]\n"
    "                      [--source gmail:you@example.com] [--kind gmail|outlook]\n"
    "                      [--name \"Display name\"] [--db /path/to/orvel.db]\n"
    "  zelvar-collect onboard --self you@example.com[,addr2,\u2026]   guided first run\n"
    "  zelvar-collect drop-thunderbird --self you@example.com[,addr2,\u2026]\n"
    "                      [--server office365] [--include-local] [--list]\n"
    "  zelvar-collect drop-applemail --self you@example.com[,addr2,\u2026]\n"
    "                      [--account name] [--include-local] [--list]\n"
    "  zelvar-collect doctor [--server office365]\n"
    "  zelvar-collect diagnose [--full] [--stdout]   readable report \u2192 Desktop; never sent anywhere\n"
    "  zelvar-collect status [--db /path/to/orvel.db] [--json]\n"
    "  zelvar-collect schedule [on --every 15 -- drop-thunderbird --self you@example.com | off]\n"
    "  zelvar-collect version\n"
    "\n"
    "The store lives at ~/Library/Application Support/Zelvar/orvel.db (macOS) or\n"
    "%APPDATA%\\Zelvar\\orvel.db (Windows) unless --db overrides it.\n";

const std::string kStatusHelp =
    "Usage of status:\n"
    "  -db string\n"
    "    \torvel.db path (default: per-OS app data dir)\n"
    "  -json\n"
    "    \tmachine-readable output\n";

// The version is the project's, as the build declares it.
const std::string kVersionLine = "zelvar-collect " ZC_VERSION "\n";

TEST(EntryTest, UsageVersionAndUnknownWords) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"Drop"}, 2, "", kUsage},
      {{"help"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      {{"version"}, 0, kVersionLine, ""},
      {{"--version"}, 0, kVersionLine, ""},
      {{"-v"}, 0, kVersionLine, ""},
      {{"version", "--bogus", "x"}, 0, kVersionLine, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(FlagErrorsTest, MessagesThenHelp) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"status", "-h"}, 0, kStatusHelp},
      {{"status", "--help"}, 0, kStatusHelp},
      {{"status", "-help"}, 0, kStatusHelp},
      {{"status", "--h"}, 0, kStatusHelp},
      {{"status", "--bogus", "x"}, 2, "flag provided but not defined: -bogus\n" + kStatusHelp},
      {{"status", "--bogus=1"}, 2, "flag provided but not defined: -bogus\n" + kStatusHelp},
      {{"status", "---x"}, 2, "bad flag syntax: ---x\n" + kStatusHelp},
      {{"status", "-=x"}, 2, "bad flag syntax: -=x\n" + kStatusHelp},
      {{"status", "--db"}, 2, "flag needs an argument: -db\n" + kStatusHelp},
      {{"status", "--json=maybe"},
       2,
       "invalid boolean value \"maybe\" for -json: parse error\n" + kStatusHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(StatusTest, NoStoreCreatesNothing) {
  TempDir home;
  const std::string def = home.path() + "/Library/Application Support/Zelvar/orvel.db";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"status"},
       "orvel: no store yet at " + def + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n"},
      {{"status", "--db="},
       "orvel: no store yet at " + def + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n"},
      {{"status", "--json"},
       "{\"store\":\"" + def +
           "\",\"exists\":false,\"messages\":0,\"fts_rows\":0,\"sources\":[],\"size_bytes\":0,"
           "\"schema_version\":\"\"}\n"},
      {{"status", "x", "--json"},
       "orvel: no store yet at " + def + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n"},
      {{"status", "--json", "--db", home / "a\"b\\c/orvel.db"},
       "{\"store\":\"" + home.path() +
           "/a\\\"b\\\\c/orvel.db\",\"exists\":false,\"messages\":0,\"fts_rows\":0,\"sources\":[],"
           "\"size_bytes\":0,\"schema_version\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(Exists(home / "Library"));
  EXPECT_FALSE(Exists(home / "a\"b\\c"));

  CliResult nohome = testutil::Run(ZC_BINARY, {"status"}, {{"HOME", ""}});
  EXPECT_EQ(nohome.status, 1);
  EXPECT_EQ(nohome.err, "zelvar-collect: cannot resolve store path: $HOME is not defined\n");
}

TEST(StatusTest, ReportsAStoreAsTextAndJSON) {
  TempDir home;
  const std::string dir = home / "q\"b\\s";
  const std::string path = dir + "/orvel.db";
  {
    auto s = store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(
        store::EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "", {"me@example.com"}));
    ASSERT_TRUE(store::EnsureSource(*s, "a:empty", "outlook", "file-drop", "", {"x@example.com"}));
    auto run = store::BeginRun(*s, "gmail:me@example.com", "in.mbox#sha256:00");
    ASSERT_TRUE(run);
    auto tx = store::Tx::Begin(*s);
    ASSERT_TRUE(tx);
    store::Message m;
    m.SourceID = "gmail:me@example.com";
    m.Direction = "out";
    m.TS = "2025-03-13T09:12:44+01:00";
    m.ThreadKey = "root@example.com";
    m.MessageID = "one@example.com";
    ASSERT_TRUE(store::InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    m.Direction = "in";
    m.TS = "2025-03-14T10:00:00+00:30";
    m.MessageID = "two@example.com";
    ASSERT_TRUE(store::InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE(s->Close());
  }
  // The run's start time is the collector's own clock: replaced before comparing.
  const std::regex now(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  CliResult text = Cli({"status", "--db", path}, home.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  const std::regex size(R"(\d+\.\d MB)");
  EXPECT_EQ(std::regex_replace(std::regex_replace(text.out, now, "NOW"), size, "SIZE MB"),
            "orvel: " + path +
                "\n"
                "  messages: 2 (fts rows: 2)\n"
                "  source a:empty (outlook, file-drop)\n"
                "    in: 0  out: 0  threads: 0\n"
                "    addresses: x@example.com\n"
                "  source gmail:me@example.com (gmail, file-drop)\n"
                "    in: 1  out: 1  threads: 1\n"
                "    span: 2025-03-13T09:12:44+01:00 \u2192 2025-03-14T10:00:00+00:30\n"
                "    last run: NOW (running)\n"
                "    addresses: me@example.com\n"
                "  on disk: SIZE MB (schema version 2)\n");
  CliResult json = Cli({"status", "--json", "--db", path}, home.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      std::regex_replace(json.out, now, "NOW"),
      "{\"store\":\"" + home.path() +
          "/q\\\"b\\\\s/orvel.db\",\"exists\":true,\"messages\":2,\"fts_rows\":2,"
          "\"sources\":[{\"source_id\":\"a:empty\",\"kind\":\"outlook\",\"channel\":\"file-drop\",\"in\":0,"
          "\"out\":0,\"first_ts\":\"\",\"last_ts\":\"\",\"threads\":0,\"last_run_at\":\"\",\"last_run_"
          "status\":\"\",\"self_addrs\":[\"x@example.com\"],\"last_run_error\":\"\"},"
          "{\"source_id\":\"gmail:me@example.com\",\"kind\":\"gmail\",\"channel\":\"file-drop\",\"in\":1,"
          "\"out\":1,"
          "\"first_ts\":\"2025-03-13T09:12:44+01:00\",\"last_ts\":\"2025-03-14T10:00:00+00:30\",\"threads\":"
          "1,"
          "\"last_run_at\":\"NOW\",\"last_run_status\":\"running\",\"self_addrs\":[\"me@example.com\"],"
          "\"last_run_error\":\"\"}],\"size_bytes\":" +
          std::to_string(std::filesystem::file_size(path)) + ",\"schema_version\":\"2\"}\n");
  // The report closes the store: no side files are left.
  EXPECT_FALSE(Exists(path + "-wal"));
}

TEST(StatusTest, AddressesAndTheLastRunsErrorOnItsFirstLine) {
  TempDir home;
  const std::string path = home / "orvel.db";
  {
    auto s = store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "",
                                    {"me@example.com", "Me@Work.example"}));
    auto run = store::BeginRun(*s, "gmail:me@example.com", "x");
    ASSERT_TRUE(run);
    ASSERT_TRUE(store::FinishRun(*s, *run, 0, 0, "failed", "insert: disk full"));
    ASSERT_TRUE(s->Close());
  }
  // Another writer's error text of two lines.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE collect_runs SET error = 'first line' || char(10) || 'second'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  CliResult text = Cli({"status", "--db", path}, home.path());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("    last run: "), std::string::npos) << text.out;
  // Addresses are kept as the store keeps them: lower-cased.
  EXPECT_NE(text.out.find(" (failed)\n    addresses: me@example.com, me@work.example\n"
                          "    last error: first line\u2026\n  on disk: "),
            std::string::npos)
      << text.out;
  CliResult json = Cli({"status", "--json", "--db", path}, home.path());
  EXPECT_NE(
      json.out.find("\"last_run_status\":\"failed\",\"self_addrs\":[\"me@example.com\",\"me@work.example\"],"
                    "\"last_run_error\":\"first line\u2026\"}"),
      std::string::npos)
      << json.out;
}

TEST(StatusTest, UnusableStoreIsFatal) {
  TempDir home;
  ASSERT_EQ(mkdir((home / "folder").c_str(), 0755), 0);
  testutil::WriteFile(home / "junk.db", std::string(2048, 'z'));
  for (const std::string& p : {home / "folder", home / "junk.db"}) {
    SCOPED_TRACE(p);
    CliResult r = Cli({"status", "--db", p}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelvar-collect: " + p + " is not a Zelvar store\n");
  }
}

}  // namespace
}  // namespace zc
