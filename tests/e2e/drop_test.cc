#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testutil/archive.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc {
namespace {

using testutil::CliResult;
using namespace std::string_literals;

// SHA-256 digests below come from `sha256sum` of the fixture files.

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

// The store's runs in order, read with SQLite directly, as the extension would.
std::vector<RunRow> runsOf(testutil::StoreQuery& q) {
  std::vector<RunRow> out;
  for (const auto& r : q.Rows("SELECT input_ref, status, error, messages_new, messages_dup, "
                              "finished_at IS NOT NULL FROM collect_runs ORDER BY run_id")) {
    out.push_back({r[0], r[1], r[2], std::strtoll(r[3].c_str(), nullptr, 10),
                   std::strtoll(r[4].c_str(), nullptr, 10), r[5] == "1"});
  }
  return out;
}

// "table.column rowid" of every text value in the store's own tables that
// is not well-formed UTF-8 or holds U+0000 (where the extension's reader
// would end the text).
std::vector<std::string> badText(testutil::StoreQuery& q) {
  std::vector<std::string> bad;
  for (const std::string table : {"schema_meta", "sources", "messages", "collect_runs"}) {
    const auto columns = q.Rows("PRAGMA table_info(" + table + ")");
    EXPECT_FALSE(columns.empty()) << table;
    for (const auto& info : columns) {
      const std::string& col = info[1];
      for (const auto& r : q.Rows("SELECT rowid, CAST(" + col + " AS BLOB) FROM " + table + " WHERE typeof(" +
                                  col + ") = 'text'")) {
        if (!wellFormedUTF8(r[1]) || r[1].find('\0') != std::string::npos) {
          bad.push_back(table + "." + col + " " + r[0]);
        }
      }
    }
  }
  return bad;
}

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
  std::string summary(const std::string& base, int64_t n, int64_t d, int64_t s, const std::string& note = "",
                      const std::string& source = "gmail:me@example.com") {
    std::string out = "dropped " + base + " → " + db() + "\n  source:   " + source + "\n" +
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

TEST_F(DropTest, NoProgressLineIntoAPipeAndDuplicateRedrop) {
  const std::string path = write("big.mbox", numbered(1234));
  const std::string ref = path + "#sha256:" + testutil::Sha256Sum(path);

  CliResult first = dropAsMe(path);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "hashing big.mbox…\n");
  EXPECT_EQ(first.out, summary("big.mbox", 1234, 0, 0));

  // Touched, the file is read again (an unchanged one is passed over by
  // its mark): every message is a duplicate.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
  CliResult again = dropAsMe(path);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "hashing big.mbox…\n");
  EXPECT_EQ(again.out, summary("big.mbox", 0, 1234, 0));

  testutil::StoreQuery r(db());
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM messages"), 1234);
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM messages_fts"), 1234);
  std::vector<RunRow> runs = runsOf(r);
  ASSERT_EQ(runs.size(), 2u);
  for (const RunRow& run : runs) {
    EXPECT_EQ(run.input_ref, ref);
    EXPECT_EQ(run.status, "ok");
    EXPECT_EQ(run.error, "NULL");
    EXPECT_TRUE(run.finished);
  }
  EXPECT_EQ(runs[0].news, 1234);
  EXPECT_EQ(runs[1].dups, 1234);
  EXPECT_FALSE(testutil::Exists(db() + "-wal")) << "the store is closed cleanly";
}

TEST_F(DropTest, InputsWithoutMessagesOrWithOddShapes) {
  // A file with bytes but no message in it fails with its note, its run
  // recorded as "failed"; an empty file is a plain "ok".
  struct Case {
    const char* name;
    std::string content;
    int64_t want_new;
    const char* want_note;
  };
  const Case cases[] = {
      {"empty.mbox", "", 0, ""},
      {"garbage.bin", std::string("\x00\x01\xfe\xff\x7f junk\r\n\x00", 13), 0,
       "no messages found in garbage.bin"},
      // A single message file needs no envelope line.
      {"letter.eml", "From: a@example.org\nSubject: no envelope\n\nbody\n", 1, ""},
      {"letter.txt", "From: a@example.org\nSubject: no envelope\n\nbody\n", 0,
       "no messages found in letter.txt"},
      {"crlf.mbox",
       "From a Thu Mar 13 09:12:44 2025\r\nFrom: a@example.org\r\nSubject: one\r\n\r\nx\r\n\r\n"
       "From b Thu Mar 13 09:12:45 2025\r\nFrom: b@example.org\r\nSubject: two\r\n\r\ny\r\n",
       2, ""},
      {"export", numbered(3), 3, ""},  // no extension: still an mbox
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = dropAsMe(write(c.name, c.content));
    if (*c.want_note != '\0') {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "hashing " + std::string(c.name) + "…\nzelvar-collect: " + c.want_note + "\n");
      continue;
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary(c.name, c.want_new, 0, 0, c.want_note));
  }
  testutil::StoreQuery reader(db());
  std::vector<RunRow> runs = runsOf(reader);
  ASSERT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool noted = *cases[i].want_note != '\0';
    EXPECT_EQ(runs[i].status, noted ? "failed" : "ok");
    EXPECT_EQ(runs[i].error, noted ? cases[i].want_note : "NULL");
  }
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'two' AND "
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
    EXPECT_EQ(r.out, summary(c.base, c.want_new, c.want_dup, c.want_skipped, c.note));
    testutil::StoreQuery reader(db());
    RunRow run = runsOf(reader).back();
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
  // A FIFO would be read once for the hash and found empty the second
  // time; opening it would even block until a writer comes.
  const std::string fifo = home_ / "pipe.mbox";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular =
      ": it is read twice (for its hash, then for its messages), so save it to a "
      "file first and pass that\n";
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
      {{missing, dbf, self}, "zelvar-collect: cannot read " + missing + ": No such file or directory\n"},
      {{home_ / "a.mbox", dbf}, "zelvar-collect: pass --source, or --self so the source id can be derived\n"},
      {{home_ / "a.mbox", dbf, "--source", "gmail:new@example.com"},
       "zelvar-collect: source \"gmail:new@example.com\" is new: pass --self with your own "
       "address(es) so direction (in/out) can be inferred\n"},
      {{testutil::Fixture("zip/not-a-zip.zip"), dbf, self},
       "hashing not-a-zip.zip…\nzelvar-collect: " + testutil::Fixture("zip/not-a-zip.zip") +
           " is not a zip archive\n"},
      {{testutil::Fixture("zip/truncated.zip"), dbf, self},
       "hashing truncated.zip…\nzelvar-collect: " + testutil::Fixture("zip/truncated.zip") +
           " is not a zip archive\n"},
      {{folders, dbf, self},
       "hashing folders-only.zip…\nzelvar-collect: no .mbox entries inside " + folders + "\n"},
      {{testutil::Fixture("zip/empty.zip"), dbf, self},
       "hashing empty.zip…\nzelvar-collect: no .mbox entries inside " + testutil::Fixture("zip/empty.zip") +
           "\n"},
      {{testutil::Fixture("zip/no-mbox.zip"), dbf, self},
       "hashing no-mbox.zip…\nzelvar-collect: no .mbox entries inside " +
           testutil::Fixture("zip/no-mbox.zip") + "\n"},
      {{fifo, dbf, self}, "zelvar-collect: " + fifo + " is not a regular file" + not_regular},
      {{"/dev/stdin", dbf, self}, "zelvar-collect: /dev/stdin is not a regular file" + not_regular},
      {{home_.path(), dbf, self},
       "zelvar-collect: " + home_.path() +
           " is a folder without an Apple Mail export: drop reads a folder only when it is an export "
           "(<Name>.mbox holding a file named mbox) or holds such exports; pass an export file or such a "
           "folder\n"},
      // The store exists by now (the cases above opened it). Both are told
      // by a look at the file, before the store is opened.
      {{db(), dbf, self}, "zelvar-collect: " + db() + " is the store itself; pass an export file\n"},
      // A backup copy of a store is no mail export, whatever its name.
      {{home_ / "orvel-backup.mbox", dbf, self},
       "zelvar-collect: orvel-backup.mbox is a database, not a mail export\n"},
  };
  for (const Case& c : cases) {
    if (c.args[0] == home_ / "orvel-backup.mbox") {
      testutil::WriteFile(c.args[0], testutil::ReadFile(db()));
    }
    SCOPED_TRACE(c.err);
    CliResult r = drop(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  testutil::StoreQuery reader(db());
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM collect_runs"), 0) << "no run is left behind";
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM sources"), 1) << "only gmail:me@example.com";
}

TEST_F(DropTest, OutlookDataFilesTakeThePSTRoute) {
  const std::string pst = write("export.PST", testutil::ReadFile(testutil::Fixture("pst/sample1.pst")));
  const std::string hash = testutil::Sha256Sum(pst);
  CliResult first = dropAsMe(pst);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "hashing export.PST…\n");
  EXPECT_EQ(first.out, summary("export.PST", 1, 0, 0));
  // Touched since (an unchanged file would end at once): read again, and
  // its item is a duplicate.
  const struct timespec touched[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pst.c_str(), touched, 0), 0);
  CliResult again = dropAsMe(pst);
  EXPECT_EQ(again.out, summary("export.PST", 0, 1, 0));

  const std::string ost =
      write("box.ost", testutil::ReadFile(testutil::Fixture("pst/testPST_variousBodyTypes.pst")));
  CliResult box = dropAsMe(ost);
  EXPECT_EQ(box.status, 0) << box.err;
  EXPECT_EQ(box.out, summary("box.ost", 4, 0, 0));

  // Only the last extension counts: this is a takeout zip.
  const std::string zip = write("mail.pst.zip", testutil::ReadFile(testutil::Fixture("zip/takeout.zip")));
  CliResult z = dropAsMe(zip);
  EXPECT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.out.rfind("dropped mail.pst.zip → ", 0), 0u) << z.out;

  testutil::StoreQuery r(db());
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM messages WHERE raw_ref = '" + hash + "#pst:Sample1#2097188'"), 1);
  std::vector<RunRow> runs = runsOf(r);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].input_ref, pst + "#sha256:" + hash);
  EXPECT_EQ(runs[1].input_ref, pst + "#sha256:" + hash);
  EXPECT_EQ(runs[1].dups, 1);
  for (const RunRow& run : runs) EXPECT_EQ(run.status, "ok");
}

// The archives and what Python's zipfile and xml.etree read from them come
// from tests/olmdrop/make_olm.py.
int64_t pythonCount(const std::string& archive, const std::string& outcome) {
  const std::string json = testutil::ReadFile(std::string(ZC_OLM_DIR) + "/expected.json");
  const size_t start = json.find("\"" + archive + "\": {");
  const size_t end = json.find("\n }", start);
  const std::string mark = "\"outcome\": \"" + outcome + "\"";
  int64_t n = 0;
  for (size_t at = json.find(mark, start); at < end; at = json.find(mark, at + 1)) ++n;
  return n;
}

TEST_F(DropTest, OutlookForMacArchives) {
  const std::string kOutlook = "outlook:me@example.com";
  const std::string olm =
      write("Outlook for Mac Archive.OLM", testutil::ReadFile(std::string(ZC_OLM_DIR) + "/good.olm"));
  const std::string hash = testutil::Sha256Sum(olm);
  const int64_t stored = pythonCount("good", "stored");
  const int64_t skipped = pythonCount("good", "skipped");
  ASSERT_GT(stored, 5);
  const std::string note =
      "parse Local/com.microsoft.__Messages/Inbox/message_00014.xml: empty message (no sender, subject, "
      "body, or id)";
  CliResult first = dropAsMe(olm);
  EXPECT_EQ(first.status, 0) << first.err;
  // Off a terminal there is no progress line.
  EXPECT_EQ(first.err, "hashing Outlook for Mac Archive.OLM…\n");
  // An Outlook archive's messages are Outlook's unless --kind says otherwise.
  EXPECT_EQ(first.out, summary("Outlook for Mac Archive.OLM", stored, 0, skipped, note, kOutlook));
  CliResult again = dropAsMe(olm);
  EXPECT_EQ(again.out, summary("Outlook for Mac Archive.OLM", 0, stored, skipped, note, kOutlook));

  const std::string bad = write("bad.olm", testutil::ReadFile(std::string(ZC_OLM_DIR) + "/bad.olm"));
  CliResult damaged = dropAsMe(bad);
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(
      damaged.out,
      summary("bad.olm", pythonCount("bad", "stored"), 0,
              pythonCount("bad", "skipped") + pythonCount("bad", "unread"),
              "parse Local/com.microsoft.__Messages/Inbox/message_00001.xml: no element found at line 1",
              kOutlook));

  testutil::StoreQuery r(db());
  std::vector<RunRow> runs = runsOf(r);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].input_ref, olm + "#sha256:" + hash);
  EXPECT_EQ(runs[0].status, "partial");
  EXPECT_EQ(runs[0].error, note);
  EXPECT_EQ(runs[0].news, stored);
  EXPECT_EQ(runs[1].dups, stored);
  EXPECT_EQ(runs[2].status, "partial");
  EXPECT_EQ(r.Int("SELECT COUNT(*) FROM messages WHERE raw_ref = '" + hash +
                  "#olm:Local/com.microsoft.__Messages/Inbox/message_00001.xml'"),
            1);
  EXPECT_TRUE(badText(r).empty());

  // Archives that end before any run: no zip at all, or no message in it.
  const std::string garbage =
      write("garbage.olm", testutil::ReadFile(std::string(ZC_OLM_DIR) + "/garbage.olm"));
  const std::string none = write("notolm.olm", testutil::ReadFile(std::string(ZC_OLM_DIR) + "/notolm.olm"));
  CliResult g = dropAsMe(garbage);
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.err, "hashing garbage.olm…\nzelvar-collect: " + garbage + " is not a zip archive\n");
  CliResult n = dropAsMe(none);
  EXPECT_EQ(n.status, 1);
  EXPECT_EQ(n.err, "hashing notolm.olm…\nzelvar-collect: no messages found in notolm.olm\n");
  EXPECT_EQ(runsOf(r).size(), 3u);
}

TEST_F(DropTest, BadOutlookDataFilesRecordAFailedRun) {
  std::string overwritten = testutil::ReadFile(testutil::Fixture("pst/testPST_variousBodyTypes.pst"));
  for (size_t i = 19456; i < 19456 + 512; ++i) overwritten[i] = '\xff';
  const std::string sample1 = testutil::ReadFile(testutil::Fixture("pst/sample1.pst"));
  struct Case {
    std::string name, content, error_prefix;
  };
  const Case cases[] = {
      // A file of another kind: one plain sentence, no library internals.
      {"notes.pst", "From alice\nSubject: hi\n\nnot a data file\n",
       (home_ / "notes.pst") + " is not an Outlook data file (.pst/.ost)"},
      {"empty.pst", "", (home_ / "empty.pst") + " is not an Outlook data file (.pst/.ost)"},
      // One that begins like a data file: the library's words follow.
      {"half.pst", sample1.substr(0, sample1.size() / 2),
       (home_ / "half.pst") + " is not an Outlook data file (.pst/.ost) that can be read: "},
      {"overwritten.pst", overwritten, "read subfolders of \"Deleted Items\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = dropAsMe(write(c.name, c.content));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("libpff"), std::string::npos) << r.err;
    if (util::HasSuffix(c.error_prefix, "(.pst/.ost)")) {
      // Told by its first bytes, before the store is opened or the file
      // hashed: no run.
      EXPECT_EQ(r.err, "zelvar-collect: " + c.error_prefix + "\n");
    } else {
      EXPECT_EQ(r.err.rfind("hashing " + c.name + "…\nzelvar-collect: " + c.error_prefix, 0), 0u) << r.err;
    }
  }

  testutil::StoreQuery reader(db());
  std::vector<RunRow> runs = runsOf(reader);
  ASSERT_EQ(runs.size(), 2u);
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i + 2].name);
    EXPECT_EQ(runs[i].status, "failed");
    EXPECT_EQ(runs[i].error.rfind(cases[i + 2].error_prefix, 0), 0u) << runs[i].error;
    EXPECT_TRUE(runs[i].finished);
    EXPECT_EQ(runs[i].news, 0);
  }
}

TEST_F(DropTest, FlagsAndDefaults) {
  CliResult help = drop({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  // The whole text is checked with the other help texts; here the flags
  // come in the order of their names.
  EXPECT_EQ(help.err.rfind("Usage of drop:\n  -db string\n", 0), 0u) << help.err;
  size_t at = 0;
  for (const char* flag : {"-db", "-kind", "-name", "-self", "-source"}) {
    const size_t next = help.err.find(std::string("\n  ") + flag + " string\n", at);
    EXPECT_NE(next, std::string::npos) << flag;
    at = next;
  }

  // No --db: the store goes to the default place under HOME; the self list
  // is trimmed, the source id derived from its first address and the kind.
  const std::string file = write("one.mbox", numbered(1));
  CliResult r = drop({file, "--self", " A@B.example , c@d.example ,", "--kind=outlook", "--name", "Work"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string def = home_ / "Library/Application Support/Zelvar/orvel.db";
  EXPECT_EQ(r.out, "dropped one.mbox → " + def +
                       "\n  source:   outlook:a@b.example\n  messages: 1 new, 0 duplicate, 0 skipped\n");
  // The second drop to the source needs no --self: the stored list is used.
  CliResult again = drop({file, "--source", "outlook:a@b.example"});
  EXPECT_EQ(again.status, 0) << again.err;
  testutil::StoreQuery reader(def);
  EXPECT_EQ(
      reader.Int("SELECT COUNT(*) FROM sources WHERE self_addrs = '[\"a@b.example\",\"c@d.example\"]' AND "
                 "display_name = 'Work' AND channel = 'file-drop' AND kind = 'outlook'"),
      1);
}

TEST_F(DropTest, TakeoutZipAndSentMessages) {
  const std::string zip = testutil::Fixture("zip/takeout.zip");
  const std::string hash = testutil::Sha256Sum(zip);
  CliResult r = drop({zip, "--self", "alice@example.com", "--db", db()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "hashing takeout.zip…\n");
  testutil::StoreQuery reader(db());
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE direction = 'out' AND source_id = "
                       "'gmail:alice@example.com'"),
            6);
  EXPECT_EQ(
      reader.Int("SELECT COUNT(*) FROM messages WHERE raw_ref = '" + hash + "#Takeout/Mail/Other.MBOX#0'"),
      1);
  EXPECT_EQ(runsOf(reader).back().input_ref, zip + "#sha256:" + hash);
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
  EXPECT_EQ(r.err, "hashing boom.mbox…\nzelvar-collect: insert: boom refused\n");
  testutil::StoreQuery reader(db());
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages"), 500);
  RunRow run = runsOf(reader).back();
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
                        "--BB\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\nJVBE\r\n--BB--\r\n\r\n"
                        "From d Thu Mar 13 09:12:47 2025\n"
                        "From: d@example.org\nSubject: nul\0here\nMessage-ID: <d@example.org>\n\n"
                        "be\0fore\n"s));
  const int64_t total = static_cast<int64_t>(files.size());
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    CliResult r = dropAsMe(f);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("dropped " + std::filesystem::path(f).filename().string() + " → ", 0), 0u) << r.out;
  }
  {
    testutil::StoreQuery reader(db());
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM collect_runs WHERE status = 'ok'"), total);
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages"),
              reader.Int("SELECT SUM(messages_new) FROM collect_runs"));
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages"), reader.Int("SELECT COUNT(*) FROM messages_fts"));
    // Other readers of the store (SQLite's WebAssembly build, Python's
    // sqlite3) refuse text that is not UTF-8.
    EXPECT_EQ(badText(reader), std::vector<std::string>{});
    // 8-bit header bytes without a charset read as windows-1252; body bytes
    // that their own charset does not hold become U+FFFD.
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'Caf\u00e9' AND "
                         "body_text = 'na\uFFFDve \uFFFD\uFFFD' AND thread_key = 'id\u00e9@example.org' AND "
                         "attachment_names = '[\"r\u00e9sum\u00e9.pdf\"]'"),
              1);
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'no id' AND "
                         "body_text = '\uFFFD\uFFFD body'"),
              1);
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'nulhere' AND body_text = 'before'"),
              1);
    EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'image only' AND "
                         "body_text = 'html text' AND attachment_names = '[\"a.pdf\"]'"),
              1);
  }
  // Every message is found again, whatever bytes its headers held.
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(dropAsMe(f).status, 0);
  }
  testutil::StoreQuery reader(db());
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM collect_runs WHERE run_id > " + std::to_string(total) +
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
  testutil::StoreQuery reader(db());
  const std::string hash = testutil::Sha256Sum(path);
  const int64_t after = static_cast<int64_t>(head.size()) + lines * 1000 + 1;
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'note 2' AND raw_ref = '" + hash + "#" +
                       std::to_string(after) + "'"),
            1);
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages WHERE subject = 'huge' AND "
                       "length(body_text) > 0 AND body_text NOT GLOB '*[^A\n]*'"),
            1);
}

// A zip archive whose entries are stored (not compressed) under the given
// names, each with a wrong CRC, so reading any of them ends with an error.
std::string storedZipWithBadCRC(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  auto u16 = [](std::string* s, uint32_t v) {
    s->append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)});
  };
  auto u32 = [&](std::string* s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto& [name, data] : entries) {
    const auto offset = static_cast<uint32_t>(out.size());
    const auto size = static_cast<uint32_t>(data.size());
    u32(&out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0x5821u}) u16(&out, v);  // version, flags, stored, time, date
    u32(&out, 0x12345678);                                       // not the CRC of `data`
    u32(&out, size);
    u32(&out, size);
    u16(&out, static_cast<uint32_t>(name.size()));
    u16(&out, 0);
    out += name + data;
    u32(&central, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0x5821u}) u16(&central, v);
    u32(&central, 0x12345678);
    u32(&central, size);
    u32(&central, size);
    u16(&central, static_cast<uint32_t>(name.size()));
    for (int k = 0; k < 4; ++k) u16(&central, 0);  // extra, comment, disk, internal attributes
    u32(&central, 0);
    u32(&central, offset);
    central += name;
  }
  const auto cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(&out, 0x06054b50);
  for (uint32_t v : {0u, 0u, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(entries.size())}) {
    u16(&out, v);
  }
  u32(&out, static_cast<uint32_t>(central.size()));
  u32(&out, cd_offset);
  u16(&out, 0);
  return out;
}

// True when `s` is valid UTF-8 and holds no character that could drive a
// terminal: no C0 control but those in `allowed`, no DEL, no C1 control.
bool safeForTerminal(std::string_view s, std::string_view allowed) {
  if (!wellFormedUTF8(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
    if (c == 0x7f) return false;
    // U+0080-U+009F: C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

TEST_F(DropTest, OutsideTextNeverReachesTheTerminalRaw) {
  const std::string env = "From x Thu Mar 13 09:12:44 2025\nFrom: a@example.org\n";
  std::string blob = "X";  // 1.6 MB of every byte but line feed and colon
  while (blob.size() < 1'600'000) {
    for (int b = 0; b < 256; ++b) {
      if (b != '\n' && b != ':') blob += static_cast<char>(b);
    }
  }
  struct Case {
    std::string name, content;
    int64_t want_new, want_skipped;
    std::string shown;   // the file name as the summary shows it
    std::string note;    // the note as shown: all of it, or (with a cut) its start
    std::string stored;  // the stored error when it is known in full
  };
  const std::string bad_line = "parse at offset 0: malformed header line: ";
  const Case cases[] = {
      // Sets the terminal's window title.
      {"title.mbox", env + "\x1b]0;owned\x07\n\nbody\n\n" + numbered(1), 1, 1, "title.mbox",
       bad_line + R"(\x1b]0;owned\x07)", bad_line + R"(\x1b]0;owned\x07)"},
      // Colour, clearing and cursor codes; a CSI as a C1 character and as a stray byte.
      {"codes.mbox",
       env + "\x1b[31mred\x1b[0m\x1b[2J\x1b[H \xc2\x9b"
             "6n \x9b"
             "2J\n\nbody\n",
       0, 1, "codes.mbox", bad_line + R"(\x1b[31mred\x1b[0m\x1b[2J\x1b[H \u009b6n \x9b2J)",
       bad_line + R"(\x1b[31mred\x1b[0m\x1b[2J\x1b[H \u009b6n )"
                  "\xef\xbf\xbd"
                  "2J"},
      {"blob.mbox", env + blob + "\n\nbody\n", 0, 1, "blob.mbox", bad_line + "X" + R"(\x00\x01\x02)", ""},
      {"entry.zip",
       storedZipWithBadCRC({{"Mail/\x1b]0;owned\x07.mbox", numbered(3).substr(numbered(1).size())}}), 2, 0,
       "entry.zip", R"(read Mail/\x1b]0;owned\x07.mbox: CRC error)",
       R"(read Mail/\x1b]0;owned\x07.mbox: CRC error)"},
      {"\x1b[2J\x1b[H.mbox", numbered(4).substr(numbered(3).size()), 1, 0, R"(\x1b[2J\x1b[H.mbox)", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    CliResult r = dropAsMe(write(c.name, c.content));
    EXPECT_EQ(r.status, 0) << r.err;
    // Tabs are kept: they move the cursor to the next stop and no further.
    EXPECT_TRUE(safeForTerminal(r.out, "\t\n"));
    EXPECT_TRUE(safeForTerminal(r.err, "\t\n\r"));
    EXPECT_EQ(r.err.rfind("hashing " + c.shown + "…\n", 0), 0u);
    const std::string counts = summary(c.shown, c.want_new, 0, c.want_skipped);
    EXPECT_EQ(r.out.substr(0, counts.size()), counts);
    const bool cut = c.stored.empty() && !c.note.empty();
    if (c.note.empty()) {
      EXPECT_EQ(r.out, counts);
    } else if (!cut) {
      EXPECT_EQ(r.out, summary(c.shown, c.want_new, 0, c.want_skipped, c.note));
    } else {
      const std::string line = r.out.substr(counts.size());
      EXPECT_EQ(line.rfind("  note:     " + c.note, 0), 0u) << line.substr(0, 200);
      EXPECT_NE(line.find("… (run recorded as partial)\n"), std::string::npos);
      // 256 bytes of the line, each shown in at most four characters.
      EXPECT_LT(line.size(), 1200u) << "the summary holds a few hundred bytes of the line";
    }

    testutil::StoreQuery reader(db());
    const RunRow run = runsOf(reader).back();
    EXPECT_EQ(run.status, c.note.empty() ? "ok" : "partial");
    if (c.note.empty()) continue;
    EXPECT_TRUE(safeForTerminal(run.error, "\t")) << "valid UTF-8 without a control character";
    EXPECT_LE(run.error.size(), 1100u);
    if (cut) {
      EXPECT_EQ(run.error.rfind(c.note, 0), 0u) << run.error.substr(0, 200);
    } else {
      EXPECT_EQ(run.error, c.stored);
    }
  }

  // Names in the messages of a refused drop are shown the same way.
  const std::string empty_zip = write("\x1b]0;x\x07.zip", storedZipWithBadCRC({}));
  CliResult r = dropAsMe(empty_zip);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hashing " + std::string(R"(\x1b]0;x\x07.zip)") +
                       "…\nzelvar-collect: no .mbox entries inside " + home_.path() + R"(/\x1b]0;x\x07.zip)" +
                       "\n");
}

TEST_F(DropTest, ATakeoutsSpamAndTrashAreLeftOutAndItsSentMailIsTheUsers) {
  auto msg = [](const std::string& id, const std::string& from, const std::string& labels) {
    return "From 1@xxx Thu Mar 13 09:12:44 +0000 2025\nX-Gmail-Labels: " + labels + "\nFrom: " + from +
           "\nSubject: " + id + "\nMessage-ID: <" + id + "@x>\n\nbody\n\n";
  };
  const std::string all = msg("kept", "Other <other@example.org>", "Inbox,\"Clients, 2024\"") +
                          msg("junk", "Other <other@example.org>", "Spam") +
                          msg("binned", "Other <other@example.org>", "\"Old, stuff\",Papierkorb") +
                          msg("from-alias", "Me <me@alias.example.net>", "Gesendet,Opened");
  const std::string zip = home_ / "takeout.zip";
  testutil::WriteArchive(zip, {{"Takeout/Mail/All mail Including Spam and Trash.mbox", all}},
                         testutil::ArchiveFormat::kZip, false);
  CliResult r = dropAsMe(zip);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary("takeout.zip", 2, 0, 0) +
                       "  excluded: 2 messages (labelled spam or trash — never collected)\n");
  testutil::StoreQuery q(db());
  EXPECT_EQ(q.Column("SELECT subject || ' ' || direction FROM messages ORDER BY rowid"),
            "kept in\nfrom-alias out");
  std::vector<RunRow> runs = runsOf(q);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "ok");
}

}  // namespace
}  // namespace zc
