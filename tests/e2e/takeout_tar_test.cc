// Takeout archives in tar form (.tgz, .tar.gz, .tar), dropped through the
// real binary.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil/archive.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::ArchiveEntry;
using testutil::ArchiveFormat;
using testutil::CliResult;

std::string numbered(int count, const std::string& tag) {
  std::string mbox;
  for (int i = 1; i <= count; ++i) {
    mbox +=
        "From s@example.org Thu Mar 13 09:12:44 2025\nFrom: s@example.org\nTo: me@example.com\nSubject: " +
        tag + " " + std::to_string(i) + "\nMessage-ID: <" + tag + std::to_string(i) +
        "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody " + std::to_string(i * 7919) + "\n\n";
  }
  return mbox;
}

class TarDropTest : public ::testing::Test {
 protected:
  CliResult drop(const std::string& file, const std::string& db) {
    return testutil::Run(ZC_BINARY, {"drop", file, "--self", "me@example.com", "--db", db},
                         {{"HOME", home_.path()}});
  }
  std::string db() const { return home_ / "orvel.db"; }
  // Builds the exact text a drop must print. An empty note means a run without trouble; with a
  // note, the line that marks the run as partial is expected too. Skipped messages are always
  // expected to be 0.
  std::string summary(const std::string& base, int64_t n, int64_t d, const std::string& note = "") {
    std::string out = "dropped " + base + " → " + db() + "\n  source:   gmail:me@example.com\n" +
                      "  messages: " + std::to_string(n) + " new, " + std::to_string(d) +
                      " duplicate, 0 skipped\n";
    if (!note.empty()) out += "  note:     " + note + " (run recorded as partial)\n";
    return out;
  }
  // The run with the highest run_id is the latest. `column` goes into the SQL as it is, and a NULL
  // comes back as the text "NULL".
  std::string lastRun(const std::string& column) {
    return testutil::StoreQuery(db()).Column("SELECT " + column +
                                             " FROM collect_runs ORDER BY run_id DESC LIMIT 1");
  }

  testutil::TempDir home_;
};

TEST_F(TarDropTest, RealMailDropsAsItsZipTwinAndOnlyOnce) {
  // The real mbox fixtures under Takeout/Mail, beside a file that is no mail.
  testutil::TempDir src;
  std::filesystem::create_directories(src / "Takeout/Mail");
  // The same entries are collected twice: as files under `src` for tar, and in this list for the
  // zip. The readme is the first element, which the loop over the mailboxes below relies on.
  std::vector<ArchiveEntry> zipped = {ArchiveEntry("Takeout/readme.html", "<p>your data</p>")};
  testutil::WriteFile(src / "Takeout/readme.html", "<p>your data</p>");
  for (const auto& e : std::filesystem::directory_iterator(testutil::Fixture("mbox"))) {
    if (e.path().extension() != ".mbox") continue;
    const std::string name = "Takeout/Mail/" + e.path().filename().string();
    testutil::WriteFile(src / name, testutil::ReadFile(e.path().string()));
    zipped.emplace_back(name, testutil::ReadFile(e.path().string()));
  }
  // Keeps the test from passing on a fixture folder that is empty or nearly so.
  ASSERT_GT(zipped.size(), 10u);

  // What the same files give when dropped one by one as plain mbox files.
  const std::string plain_db = home_ / "plain.db";
  // Starts at 1 to pass over the readme, which is no mailbox.
  for (size_t i = 1; i < zipped.size(); ++i) {
    CliResult r = drop(src / zipped[i].name, plain_db);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The sums do not depend on the order of the files: whichever copy of a message comes first is
  // new and the later ones are duplicates. The archive may therefore list its entries in another
  // order than this loop.
  const std::string want_new =
      testutil::StoreQuery(plain_db).Column("SELECT SUM(messages_new) FROM collect_runs");
  const std::string want_dup =
      testutil::StoreQuery(plain_db).Column("SELECT SUM(messages_dup) FROM collect_runs");
  const std::string want_total = testutil::StoreQuery(plain_db).Column("SELECT COUNT(*) FROM messages");

  // Written by the system's own tar, not by the program's library.
  const std::string tgz = home_ / "takeout-20261215T101010Z-001.tgz";
  // Run inside `src`, so that the entry names begin with "Takeout/" and not with the path of the
  // temporary folder.
  CliResult tar = testutil::Run("/usr/bin/env", {"tar", "-czf", tgz, "Takeout"}, {}, src.path());
  ASSERT_EQ(tar.status, 0) << tar.err;
  const std::string hash = testutil::Sha256Sum(tgz);

  CliResult first = drop(tgz, db());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            summary("takeout-20261215T101010Z-001.tgz", std::stoll(want_new), std::stoll(want_dup)));
  // Standard error holds this one line and nothing more, since it is captured and not a terminal.
  EXPECT_EQ(first.err, "hashing takeout-20261215T101010Z-001.tgz…\n") << "no progress line into a pipe";
  EXPECT_EQ(lastRun("status"), "ok");
  // The run names the archive by path and content hash. The messages below use the same hash,
  // followed by the entry name and the byte offset inside that entry.
  EXPECT_EQ(lastRun("input_ref"), tgz + "#sha256:" + hash);
  // tika-simple.mbox holds two messages, at its first byte and at byte 76
  // (after a 59-byte envelope line, a blank line, "Test content 1" and a
  // blank line).
  EXPECT_EQ(testutil::StoreQuery(db()).Column(
                "SELECT raw_ref FROM messages WHERE raw_ref LIKE '%tika-simple.mbox%' ORDER BY rowid"),
            hash + "#Takeout/Mail/tika-simple.mbox#0\n" + hash + "#Takeout/Mail/tika-simple.mbox#76");
  // Every stored message must be in the search index as well, none left out and none entered
  // twice.
  EXPECT_EQ(testutil::StoreQuery(db()).Column("SELECT COUNT(*) FROM messages_fts"), want_total);

  // What was new in the first drop becomes a duplicate in the next one, so the expected duplicates
  // are the new and the old ones together.
  const std::string all = std::to_string(std::stoll(want_new) + std::stoll(want_dup));
  // Touched, the archive is read again (an unchanged one is passed over by
  // its mark): every message is a duplicate.
  std::filesystem::last_write_time(tgz, std::filesystem::last_write_time(tgz) + std::chrono::seconds(1));
  CliResult again = drop(tgz, db());
  EXPECT_EQ(again.out, summary("takeout-20261215T101010Z-001.tgz", 0, std::stoll(all)));

  // Ids come from the source, the Message-ID and the time, never from the
  // container.
  const std::string zip = home_ / "takeout-20261215T101010Z-001.zip";
  // Holds the same entries as the tar, read from the list in memory.
  testutil::WriteArchive(zip, zipped, ArchiveFormat::kZip, false);
  CliResult twin = drop(zip, db());
  EXPECT_EQ(twin.status, 0) << twin.err;
  EXPECT_EQ(twin.out, summary("takeout-20261215T101010Z-001.zip", 0, std::stoll(all)));
  EXPECT_EQ(testutil::StoreQuery(db()).Column("SELECT COUNT(*) FROM messages"), want_total);
  // The first drop, the one after the touch and the zip: a run that finds only duplicates is
  // recorded as "ok" like any other.
  EXPECT_EQ(testutil::StoreQuery(db()).Column("SELECT COUNT(*) FROM collect_runs WHERE status = 'ok'"), "3");
}

TEST_F(TarDropTest, LongAndStrangeNamesAreOnlyNames) {
  // 105 bytes long, more than the 100 that the name field of a tar header holds, so each format
  // has to store it by other means.
  const std::string long_name =
      "Takeout/Mail/A label with a rather long name that goes on/and a sub-label that is long as "
      "well/Inbox.mbox";
  // The second and third names would lead out of the target folder if the entries were written to
  // disk. Here they must come through unchanged as part of the reference.
  const std::vector<ArchiveEntry> entries = {
      ArchiveEntry(long_name, numbered(3, "long")),
      ArchiveEntry("../../escape.mbox", numbered(2, "up")),
      ArchiveEntry("/tmp/rooted.mbox", numbered(1, "root")),
  };
  struct Case {
    const char* file;
    ArchiveFormat format;
    bool gzip;
  };
  // One case is compressed and one is not, and the upper-case suffix must be recognised too.
  const Case cases[] = {{"gnu.tar.gz", ArchiveFormat::kGnuTar, true},
                        {"pax.TAR", ArchiveFormat::kPaxTar, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testutil::TempDir work;
    const std::string path = work / c.file;
    testutil::WriteArchive(path, entries, c.format, c.gzip);
    // Each archive needs its own store. Both hold the same messages, so in a shared one the second
    // drop would give only duplicates.
    const std::string store = home_ / (std::string(c.file) + ".db");
    CliResult r = drop(path, store);
    EXPECT_EQ(r.status, 0) << r.err;
    // 3 + 2 + 1 messages from the three mailboxes.
    EXPECT_EQ(testutil::StoreQuery(store).Column("SELECT COUNT(*) FROM messages"), "6");
    const std::string hash = testutil::Sha256Sum(path);
    for (const auto& [subject, ref] : std::map<std::string, std::string>{
             {"long 3", hash + "#" + long_name + "#"},
             {"up 2", hash + "#../../escape.mbox#"},
             {"root 1", hash + "#/tmp/rooted.mbox#0"},
         }) {
      // GLOB treats % and _ as plain characters, and none of the names holds one of its own
      // special signs. The star at the end leaves the offset open; only for the single rooted
      // message is it known to begin with 0.
      EXPECT_EQ(testutil::StoreQuery(store).Column("SELECT COUNT(*) FROM messages WHERE subject = '" +
                                                   subject + "' AND raw_ref GLOB '" + ref + "*'"),
                "1")
          << subject;
    }
    // Nothing was extracted: the folder holds the archive alone.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(work.path())) ++files;
    EXPECT_EQ(files, 1);
  }
}

TEST_F(TarDropTest, CutArchivesAreKeptAsPartialRuns) {
  testutil::TempDir work;
  // Large enough that half of the compressed archive still holds well over a thousand complete
  // messages.
  const std::string mail = numbered(20000, "cut");
  testutil::WriteArchive(work / "whole.tgz", {ArchiveEntry("Takeout/Mail/All mail.mbox", mail)},
                         ArchiveFormat::kPaxTar, true);
  // Noise hardly compresses, so the photo of 1,048,576 bytes makes up nearly the whole archive.
  // Cutting it in half hits the photo, long after the small mailbox has ended.
  testutil::WriteArchive(work / "whole-then-photo.tgz",
                         {ArchiveEntry("Takeout/Mail/Inbox.mbox", numbered(4, "kept")),
                          ArchiveEntry("Takeout/photo.jpg", testutil::Noise(1 << 20))},
                         ArchiveFormat::kGnuTar, true);
  for (const char* name : {"whole.tgz", "whole-then-photo.tgz"}) {
    const std::string whole = testutil::ReadFile(work / name);
    testutil::WriteFile(home_ / ("cut-" + std::string(name)), whole.substr(0, whole.size() / 2));
  }

  // A cut archive does not make the command fail. What could be read is kept, and only the run's
  // status and note tell of the loss.
  CliResult in_mail = drop(home_ / "cut-whole.tgz", db());
  EXPECT_EQ(in_mail.status, 0) << in_mail.err;
  EXPECT_EQ(lastRun("status"), "partial");
  EXPECT_EQ(lastRun("error"), "read Takeout/Mail/All mail.mbox: truncated gzip input");
  // How many messages lie before the cut depends on the compressor, so the number is taken from
  // the run, held to a range and then expected in the printed summary.
  const int64_t kept = std::stoll(lastRun("messages_new"));
  EXPECT_GT(kept, 1000);
  EXPECT_LT(kept, 20000);
  EXPECT_EQ(in_mail.out,
            summary("cut-whole.tgz", kept, 0, "read Takeout/Mail/All mail.mbox: truncated gzip input"));

  // All the mail is there, but what followed the cut is lost with it.
  CliResult after_mail = drop(home_ / "cut-whole-then-photo.tgz", db());
  EXPECT_EQ(after_mail.status, 0) << after_mail.err;
  // All 4 messages were read, yet the run is partial: nobody can tell whether more mail followed
  // the photo.
  EXPECT_EQ(after_mail.out,
            summary("cut-whole-then-photo.tgz", 4, 0, "read Takeout/photo.jpg: truncated gzip input"));
  EXPECT_EQ(lastRun("status"), "partial");
}

TEST_F(TarDropTest, DamagedArchivesKeepEveryMessageThatCanBeRead) {
  // The counts are those Python's tarfile recovers (tests/fixtures/tar).
  struct Case {
    std::string file;
    int64_t stored;
    std::string note;  // empty: the run is "ok"
  };
  const std::string dir = testutil::Fixture("tar");
  // The note has two forms. Trouble inside an entry names that entry; trouble between entries
  // names the archive and the last entry that was read. A run can be partial with all of its
  // messages stored, as with the 40 of the first case, and the last case reads 3 + 4 messages
  // without a note.
  const Case cases[] = {
      {"cut-last-byte.tgz", 40,
       "read " + dir + "/cut-last-byte.tgz: truncated gzip input (after Takeout/Mail/All mail.mbox)"},
      {"cut-in-entry.tar", 19, "read Takeout/Mail/Inbox.mbox: Truncated tar archive"},
      {"damaged-header.tar", 3 + 5,
       "read " + dir + "/damaged-header.tar: Damaged tar archive (after Takeout/Mail/a.mbox)"},
      {"concatenated.tgz", 3 + 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // With a store for each case there is exactly one run in it, so the queries below need no
    // ordering.
    const std::string store = home_ / (c.file + ".db");
    CliResult r =
        testutil::Run(ZC_BINARY, {"drop", dir + "/" + c.file, "--self", "me@example.com", "--db", store},
                      {{"HOME", home_.path()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testutil::StoreQuery(store).Column("SELECT COUNT(*) FROM messages"), std::to_string(c.stored));
    EXPECT_EQ(testutil::StoreQuery(store).Column("SELECT status FROM collect_runs"),
              c.note.empty() ? "ok" : "partial");
    EXPECT_EQ(testutil::StoreQuery(store).Column("SELECT error FROM collect_runs"),
              c.note.empty() ? "NULL" : c.note);
  }
}

TEST_F(TarDropTest, RefusedBeforeAnyRun) {
  const std::string text = home_ / "not-an-archive.tgz";
  // A well-formed mailbox under an archive's name. It is refused and not read as plain mbox.
  testutil::WriteFile(text, numbered(2, "plain"));
  const std::string files = home_ / "photos.tar.gz";
  // A sound archive that holds a folder and a photo but no mailbox.
  testutil::WriteArchive(
      files, {ArchiveEntry::Folder("Takeout/"), ArchiveEntry("Takeout/photo.jpg", testutil::Noise(5000))},
      ArchiveFormat::kGnuTar, true);
  struct Case {
    std::string file;
    std::string err;
  };
  const Case cases[] = {
      {text,
       "hashing not-an-archive.tgz…\nzelvar-collect: open takeout archive: Unrecognized archive format\n"},
      {files, "hashing photos.tar.gz…\nzelvar-collect: no .mbox entries inside " + files + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CliResult r = drop(c.file, db());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Both cases share one store, so this covers both: the table of runs exists and has no row.
  EXPECT_EQ(testutil::StoreQuery(db()).Column("SELECT COUNT(*) FROM collect_runs"), "0")
      << "no run is left behind";
}

}  // namespace
}  // namespace zc
