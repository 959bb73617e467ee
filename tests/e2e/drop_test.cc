#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;

// SHA-256 digests below come from `sha256sum` of the fixture files.
std::string sha256Of(const std::string& path) {
  CliResult r = testutil::Run("/usr/bin/env", {"sha256sum", path}, {});
  if (r.status != 0) r = testutil::Run("/usr/bin/env", {"shasum", "-a", "256", path}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 64);
}

// Well-formed UTF-8 as the Unicode Standard's table of well-formed byte
// sequences (Table 3-7) lists it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool wellFormedUTF8(std::string_view s) {
  auto in = [](unsigned char c, int lo, int hi) { return c >= lo && c <= hi; };
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    const unsigned char c = b(0);
    size_t n = 0;
    if (c <= 0x7F) {
      n = 1;
    } else if (in(c, 0xC2, 0xDF)) {
      n = in(b(1), 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      n = in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      n = in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      n = in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(c, 0xF1, 0xF3)) {
      n = in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      n = in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (n == 0) return false;
    i += n;
  }
  return true;
}

struct RunRow {
  std::string input_ref, status, error;
  int64_t news = -1, dups = -1;
  bool finished = false;
};

// Reads the store with SQLite directly, as the extension would.
class StoreReader {
 public:
  explicit StoreReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  }
  ~StoreReader() { sqlite3_close(db_); }
  int64_t Count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  }
  // "table.column rowid" of every text value in the store's own tables
  // that is not well-formed UTF-8.
  std::vector<std::string> BadText() {
    std::vector<std::string> bad;
    for (const std::string table : {"schema_meta", "sources", "messages", "collect_runs"}) {
      std::vector<std::string> columns;
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db_, ("PRAGMA table_info(" + table + ")").c_str(), -1, &st, nullptr),
                SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      }
      sqlite3_finalize(st);
      EXPECT_FALSE(columns.empty()) << table;
      for (const std::string& col : columns) {
        const std::string sql =
            "SELECT rowid, CAST(" + col + " AS BLOB) FROM " + table + " WHERE typeof(" + col + ") = 'text'";
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
        while (sqlite3_step(st) == SQLITE_ROW) {
          std::string_view v(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                             static_cast<size_t>(sqlite3_column_bytes(st, 1)));
          if (!wellFormedUTF8(v)) {
            bad.push_back(table + "." + col + " " + std::to_string(sqlite3_column_int64(st, 0)));
          }
        }
        sqlite3_finalize(st);
      }
    }
    return bad;
  }
  std::vector<RunRow> Runs() {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_,
                                 "SELECT input_ref, status, error, messages_new, messages_dup, "
                                 "finished_at IS NOT NULL FROM collect_runs ORDER BY run_id",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::vector<RunRow> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      RunRow r;
      auto text = [&](int c) {
        const unsigned char* p = sqlite3_column_text(st, c);
        return p == nullptr ? std::string("<null>") : std::string(reinterpret_cast<const char*>(p));
      };
      r.input_ref = text(0);
      r.status = text(1);
      r.error = text(2);
      r.news = sqlite3_column_int64(st, 3);
      r.dups = sqlite3_column_int64(st, 4);
      r.finished = sqlite3_column_int(st, 5) != 0;
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DropTest : public ::testing::Test {
 protected:
  CliResult drop(std::vector<std::string> args) {
    args.insert(args.begin(), "drop");
    return testutil::Run(ZC_BINARY, args, {{"HOME", home_.path()}});
  }
  // A drop of `file` into the test's store as me@example.com.
  CliResult dropAsMe(const std::string& file) {
    return drop({file, "--self", "Me@Example.com", "--db", db()});
  }
  std::string db() const { return home_ / "orvel.db"; }
  std::string write(const std::string& name, const std::string& content) {
    testutil::WriteFile(home_ / name, content);
    return home_ / name;
  }
  std::string summary(const std::string& base, int64_t n, int64_t d, int64_t s,
                      const std::string& note = "") {
    std::string out = "dropped " + base + " → " + db() + "\n  source:   gmail:me@example.com\n" +
                      "  messages: " + std::to_string(n) + " new, " + std::to_string(d) + " duplicate, " +
                      std::to_string(s) + " skipped\n";
    if (!note.empty()) out += "  note:     " + note + " (run recorded as partial)\n";
    return out;
  }

  testutil::TempDir home_;
};

std::string numbered(int count) {
  std::string mbox;
  for (int i = 1; i <= count; ++i) {
    mbox +=
        "From sender@example.org Thu Mar 13 09:12:44 2025\n"
        "From: Sender <sender@example.org>\nTo: me@example.com\n"
        "Subject: note " +
        std::to_string(i) + "\nMessage-ID: <n" + std::to_string(i) +
        "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody " + std::to_string(i) + "\n\n";
  }
  return mbox;
}

TEST_F(DropTest, ProgressEveryBatchAndDuplicateRedrop) {
  const std::string path = write("big.mbox", numbered(1234));
  const std::string ref = path + "#sha256:" + sha256Of(path);

  CliResult first = dropAsMe(path);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "hashing big.mbox…\n  …500 new, 0 dup\r  …1000 new, 0 dup\r  …1234 new, 0 dup\r");
  EXPECT_EQ(first.out, summary("big.mbox", 1234, 0, 0));

  CliResult again = dropAsMe(path);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "hashing big.mbox…\n  …0 new, 500 dup\r  …0 new, 1000 dup\r  …0 new, 1234 dup\r");
  EXPECT_EQ(again.out, summary("big.mbox", 0, 1234, 0));

  StoreReader r(db());
  EXPECT_EQ(r.Count("SELECT COUNT(*) FROM messages"), 1234);
  EXPECT_EQ(r.Count("SELECT COUNT(*) FROM messages_fts"), 1234);
  std::vector<RunRow> runs = r.Runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const RunRow& run : runs) {
    EXPECT_EQ(run.input_ref, ref);
    EXPECT_EQ(run.status, "ok");
    EXPECT_EQ(run.error, "<null>");
    EXPECT_TRUE(run.finished);
  }
  EXPECT_EQ(runs[0].news, 1234);
  EXPECT_EQ(runs[1].dups, 1234);
  EXPECT_FALSE(testutil::Exists(db() + "-wal")) << "the store is closed cleanly";
}

TEST_F(DropTest, InputsWithoutMessagesOrWithOddShapes) {
  // Each is an accepted drop that ends "ok" with the counts shown.
  struct Case {
    const char* name;
    std::string content;
    int64_t want_new;
  };
  const Case cases[] = {
      {"empty.mbox", "", 0},
      {"garbage.bin", std::string("\x00\x01\xfe\xff\x7f junk\r\n\x00", 13), 0},
      {"letter.eml", "From: a@example.org\nSubject: no envelope\n\nbody\n", 0},
      {"crlf.mbox",
       "From a Thu Mar 13 09:12:44 2025\r\nFrom: a@example.org\r\nSubject: one\r\n\r\nx\r\n\r\n"
       "From b Thu Mar 13 09:12:45 2025\r\nFrom: b@example.org\r\nSubject: two\r\n\r\ny\r\n",
       2},
      {"export", numbered(3), 3},  // no extension: still an mbox
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = dropAsMe(write(c.name, c.content));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary(c.name, c.want_new, 0, 0));
  }
  StoreReader reader(db());
  for (const RunRow& run : reader.Runs()) EXPECT_EQ(run.status, "ok");
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages WHERE subject = 'two' AND "
                         "body_text = 'y'"),
            1);
}

TEST_F(DropTest, PartialRuns) {
  std::string bad_first = numbered(2) + "From x\nthis header line has no colon\n\nbody\n\n" + numbered(1);
  // Re-using message 1's id at the end: a duplicate inside the drop.
  struct Case {
    std::string file;
    std::string base;
    int64_t want_new, want_dup, want_skipped;
    std::string note;
  };
  const std::string bad = write("bad.mbox", bad_first);
  const Case cases[] = {
      {bad, "bad.mbox", 2, 1, 1,
       "parse at offset " + std::to_string(numbered(2).size()) +
           ": malformed header line: this header line has no colon"},
      {testutil::Fixture("zip/crc-damaged.zip"), "crc-damaged.zip", 4, 0, 0, "read a.mbox: CRC error"},
      {testutil::Fixture("zip/unsupported-method.zip"), "unsupported-method.zip", 2, 0, 0,
       "open first.mbox: Compression method not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    CliResult r = dropAsMe(c.file);
    EXPECT_EQ(r.status, 0);
    std::string out = "dropped " + c.base + " → " + db() + "\n  source:   gmail:me@example.com\n" +
                      "  messages: " + std::to_string(c.want_new) + " new, " + std::to_string(c.want_dup) +
                      " duplicate, " + std::to_string(c.want_skipped) + " skipped\n  note:     " + c.note +
                      " (run recorded as partial)\n";
    EXPECT_EQ(r.out, out);
    StoreReader reader(db());
    RunRow run = reader.Runs().back();
    EXPECT_EQ(run.status, "partial");
    EXPECT_EQ(run.error, c.note);
    EXPECT_EQ(run.news, c.want_new);
  }
}

TEST_F(DropTest, RefusedBeforeAnyRun) {
  const std::string folders = testutil::Fixture("zip/folders-only.zip");
  const std::string missing = home_ / "missing.mbox";
  write("a.mbox", "");
  write("b.mbox", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string self = "--self=me@example.com";
  const std::string dbf = "--db=" + db();
  const Case cases[] = {
      {{dbf, self}, "zelvar-collect: drop needs exactly one export file (got 0)\n"},
      // Reordering carries the file along as the value of a trailing --self.
      {{home_ / "a.mbox", dbf, "--self"}, "zelvar-collect: drop needs exactly one export file (got 0)\n"},
      {{home_ / "a.mbox", home_ / "b.mbox", dbf, self},
       "zelvar-collect: drop needs exactly one export file (got 2)\n"},
      {{missing, dbf, self},
       "zelvar-collect: cannot read " + missing + ": stat " + missing + ": No such file or directory\n"},
      {{home_ / "a.mbox", dbf}, "zelvar-collect: pass --source, or --self so the source id can be derived\n"},
      {{home_ / "a.mbox", dbf, "--source", "gmail:new@example.com"},
       "zelvar-collect: source \"gmail:new@example.com\" is new: pass --self with your own "
       "address(es) so direction (in/out) can be inferred\n"},
      {{testutil::Fixture("zip/not-a-zip.zip"), dbf, self},
       "hashing not-a-zip.zip…\nzelvar-collect: open takeout zip: Not a zip archive\n"},
      {{testutil::Fixture("zip/truncated.zip"), dbf, self},
       "hashing truncated.zip…\nzelvar-collect: open takeout zip: Not a zip archive\n"},
      {{folders, dbf, self},
       "hashing folders-only.zip…\nzelvar-collect: no .mbox entries inside " + folders + "\n"},
      {{testutil::Fixture("zip/empty.zip"), dbf, self},
       "hashing empty.zip…\nzelvar-collect: no .mbox entries inside " + testutil::Fixture("zip/empty.zip") +
           "\n"},
      {{testutil::Fixture("zip/no-mbox.zip"), dbf, self},
       "hashing no-mbox.zip…\nzelvar-collect: no .mbox entries inside " +
           testutil::Fixture("zip/no-mbox.zip") + "\n"},
      {{write("export.PST", "not really"), dbf, self},
       "hashing export.PST…\nzelvar-collect: PST import is not available yet in this build\n"},
      {{write("box.ost", "x"), dbf, self},
       "hashing box.ost…\nzelvar-collect: PST import is not available yet in this build\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CliResult r = drop(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  StoreReader reader(db());
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM collect_runs"), 0) << "no run is left behind";
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM sources"), 1) << "only gmail:me@example.com";
}

TEST_F(DropTest, FlagsAndDefaults) {
  CliResult help = drop({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(
      help.err,
      "Usage of drop:\n"
      "  -db string\n    \torvel.db path (default: per-OS app data dir)\n"
      "  -kind string\n    \tsource kind: gmail | outlook | thunderbird | applemail (default \"gmail\")\n"
      "  -name string\n    \thuman display name for the source\n"
      "  -self string\n    \tcomma-separated addresses that are YOU (direction inference); "
      "required on a source's first drop\n"
      "  -source string\n    \tsource id, e.g. gmail:you@example.com (default: <kind>:<first "
      "--self addr>)\n");

  // No --db: the store goes to the default place under HOME; the self list
  // is trimmed, the source id derived from its first address and the kind.
  const std::string file = write("one.mbox", numbered(1));
  CliResult r = drop({file, "--self", " A.B , c ,", "--kind=outlook", "--name", "Work"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string def = home_ / "Library/Application Support/Zelvar/orvel.db";
  EXPECT_EQ(r.out, "dropped one.mbox → " + def +
                       "\n  source:   outlook:a.b\n  messages: 1 new, 0 duplicate, 0 skipped\n");
  // The second drop to the source needs no --self: the stored list is used.
  CliResult again = drop({file, "--source", "outlook:a.b"});
  EXPECT_EQ(again.status, 0) << again.err;
  StoreReader reader(def);
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM sources WHERE self_addrs = '[\"a.b\",\"c\"]' AND "
                         "display_name = 'Work' AND channel = 'file-drop' AND kind = 'outlook'"),
            1);
}

TEST_F(DropTest, TakeoutZipAndSentMessages) {
  const std::string zip = testutil::Fixture("zip/takeout.zip");
  const std::string hash = sha256Of(zip);
  CliResult r = drop({zip, "--self", "alice@example.com", "--db", db()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "hashing takeout.zip…\n  …3 new, 0 dup\r  …5 new, 0 dup\r  …6 new, 0 dup\r");
  StoreReader reader(db());
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages WHERE direction = 'out' AND source_id = "
                         "'gmail:alice@example.com'"),
            6);
  EXPECT_EQ(
      reader.Count("SELECT COUNT(*) FROM messages WHERE raw_ref = '" + hash + "#Takeout/Mail/Other.MBOX#0'"),
      1);
  EXPECT_EQ(reader.Runs().back().input_ref, zip + "#sha256:" + hash);
}

TEST_F(DropTest, FailedInsertRecordsAFailedRunWithCommittedCountsOnly) {
  const std::string file = write("boom.mbox", numbered(700));
  // The store refuses message 600, as a full disk would refuse a write.
  {
    CliResult setup = dropAsMe(write("seed.mbox", ""));
    ASSERT_EQ(setup.status, 0) << setup.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN new.subject = "
                           "'note 600' BEGIN SELECT RAISE(ABORT, 'boom refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  CliResult r = dropAsMe(file);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hashing boom.mbox…\n  …500 new, 0 dup\rzelvar-collect: insert: boom refused\n");
  StoreReader reader(db());
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages"), 500);
  RunRow run = reader.Runs().back();
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "insert: boom refused");
  EXPECT_EQ(run.news, 500) << "only rows that are in the store are counted";
  EXPECT_EQ(run.dups, 0);
}

TEST_F(DropTest, EveryRealMboxFixtureDrops) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(testutil::Fixture("mbox"))) {
    if (e.path().extension() == ".mbox") files.push_back(e.path().string());
  }
  EXPECT_GT(files.size(), 10u);
  // Beside the real files, one of the shapes that real mail brings: bytes
  // that are not UTF-8 in headers, body and file name (one message has no
  // Message-ID, so its id comes from its text), and a part with no body.
  files.push_back(write("odd-bytes.mbox",
                        "From a Thu Mar 13 09:12:44 2025\n"
                        "From: J\xe9r\xf4me <jerome@example.org>\nSubject: Caf\xe9\n"
                        "Message-ID: <id\xe9@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n"
                        "Content-Type: multipart/mixed; boundary=b\n\n"
                        "--b\nContent-Type: text/plain; charset=utf-8\n\nna\xefve \xe2\x82\n"
                        "--b\nContent-Disposition: attachment; filename=\"r\xe9sum\xe9.pdf\"\n\nx\n--b--\n\n"
                        "From b Thu Mar 13 09:12:45 2025\n"
                        "From: b@example.org\nSubject: no id\nDate: Thu, 13 Mar 2025 09:12:45 +0000\n\n"
                        "\xff\xfe body\n\n"
                        "From c Thu Mar 13 09:12:46 2025\r\n"
                        "From: c@example.org\r\nSubject: image only\r\nMessage-ID: <c@example.org>\r\n"
                        "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
                        "--BB\r\nContent-Type: text/plain\r\n\r\n"
                        "--BB\r\nContent-Type: text/html\r\n\r\n<p>html text</p>\r\n"
                        "--BB\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nJVBE\r\n--BB--\r\n"));
  const int64_t total = static_cast<int64_t>(files.size());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    CliResult r = dropAsMe(f);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("dropped " + std::filesystem::path(f).filename().string() + " → ", 0), 0u) << r.out;
  }
  {
    StoreReader reader(db());
    EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM collect_runs WHERE status = 'ok'"), total);
    EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages"),
              reader.Count("SELECT SUM(messages_new) FROM collect_runs"));
    EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages"),
              reader.Count("SELECT COUNT(*) FROM messages_fts"));
    // Other readers of the store (SQLite's WebAssembly build, Python's
    // sqlite3) refuse text that is not UTF-8.
    EXPECT_EQ(reader.BadText(), std::vector<std::string>{});
    EXPECT_EQ(
        reader.Count("SELECT COUNT(*) FROM messages WHERE subject = 'Caf\uFFFD' AND "
                     "body_text = 'na\uFFFDve \uFFFD\uFFFD' AND thread_key = 'id\uFFFD@example.org' AND "
                     "attachment_names = '[\"r\uFFFDsum\uFFFD.pdf\"]'"),
        1);
    EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages WHERE subject = 'no id' AND "
                           "body_text = '\uFFFD\uFFFD body'"),
              1);
    EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages WHERE subject = 'image only' AND "
                           "body_text = 'html text' AND attachment_names = '[\"a.pdf\"]'"),
              1);
  }
  // Every message is found again, whatever bytes its headers held.
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(dropAsMe(f).status, 0);
  }
  StoreReader reader(db());
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM collect_runs WHERE run_id > " + std::to_string(total) +
                         " AND status = 'ok' AND messages_new = 0"),
            total);
}

TEST_F(DropTest, HundredMegabyteMessageIsCutNotFatal) {
  // One message of 100 MB (a huge single-part body) between two small ones:
  // it is stored (cut), and the offsets after it stay exact.
  const std::string path = home_ / "huge.mbox";
  const std::string head = numbered(1) +
                           "From big Thu Mar 13 09:12:44 2025\nFrom: big@example.org\n"
                           "Subject: huge\nMessage-ID: <huge@example.org>\n\n";
  const std::string line = std::string(999, 'A') + "\n";
  const int64_t lines = 100'000;
  {
    std::ofstream f(path, std::ios::binary);
    f << head;
    for (int64_t i = 0; i < lines; ++i) f << line;
    f << "\n" << numbered(2).substr(numbered(1).size());
  }
  CliResult r = dropAsMe(path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary("huge.mbox", 3, 0, 0));
  StoreReader reader(db());
  const std::string hash = sha256Of(path);
  const int64_t after = static_cast<int64_t>(head.size()) + lines * 1000 + 1;
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages WHERE subject = 'note 2' AND raw_ref = '" + hash +
                         "#" + std::to_string(after) + "'"),
            1);
  EXPECT_EQ(reader.Count("SELECT COUNT(*) FROM messages WHERE subject = 'huge' AND "
                         "length(body_text) > 0 AND body_text NOT GLOB '*[^A\n]*'"),
            1);
}

}  // namespace
}  // namespace zc
