// Re-collection of a Thunderbird profile and of a dropped file: a store
// that did not change is passed over unopened, a folder file that grew is
// read from where the last run ended, anything else is read whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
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

// Messages <first> .. <first+count-1>, each of the same length for the
// same number of digits, so a folder can be rewritten at the same size.
std::string notes(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out += "From - Thu Mar 13 09:12:44 2025\nFrom: Sender <sender@example.org>\nSubject: note " + n +
           "\nMessage-ID: <n" + n + "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody " + n +
           "\n\n";
  }
  return out;
}

std::string maildirMessage(int i) {
  const std::string n = std::to_string(i);
  return "From: Sender <sender@example.org>\nSubject: file " + n + "\nMessage-ID: <f" + n +
         "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody\n";
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

void appendFile(const std::string& path, const std::string& more) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), f), more.size());
  std::fclose(f);
}

void setMtime(const std::string& path, const struct timespec& t) {
  const struct timespec both[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0) << path;
}

class MarksTest : public ::testing::Test {
 protected:
  MarksTest() {
    std::filesystem::create_directories(srv_);
    inbox_ = srv_ + "/INBOX";
    maildir_ = srv_ + "/Archive";
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir_ + "/" + sub);
  }

  CliResult tb(const std::string& self = "me@example.com", const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"drop-thunderbird", "--self", self, "--db", db()};
    args.insert(args.end(), more.begin(), more.end());
    return testutil::Run(ZC_BINARY, args, env());
  }
  std::map<std::string, std::string> env() const { return {{"HOME", home_.path()}}; }
  std::string db() const { return home_ / "orvel.db"; }
  // Marks of the folder file INBOX, in any source.
  std::string inboxMarks() const {
    return "SELECT COUNT(*) FROM store_marks WHERE path = CAST('" + inbox_ + "' AS BLOB)";
  }
  int64_t count(const std::string& sql) {
    StoreDb s(db());
    return s.Int(sql);
  }
  // The report line of INBOX and the summary's counts.
  static void expectRun(const CliResult& r, const std::string& inbox_added, const std::string& counts) {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("✓ imap.example.org/INBOX                   " + inbox_added + " messages\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  messages: " + counts + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  }

  testutil::TempDir home_;
  const std::string srv_ = home_ / "Library/Thunderbird/Profiles/a.default/ImapMail/imap.example.org";
  std::string inbox_;
  std::string maildir_;
};

TEST_F(MarksTest, AnUnchangedProfileIsNotReadAgain) {
  testutil::WriteFile(inbox_, notes(1, 3));
  testutil::WriteFile(maildir_ + "/cur/1.M1P1.host", maildirMessage(1));
  testutil::WriteFile(maildir_ + "/cur/2.M2P1.host", maildirMessage(2));
  expectRun(tb(), "+3", "5 new, 0 duplicate, 0 skipped");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM store_marks WHERE source_id = 'thunderbird:me@example.com' AND path = "
            "CAST('" +
            inbox_ + "' AS BLOB)"),
      1);

  // Unchanged: nothing is read (a read folder file would count its
  // messages as duplicates).
  CliResult again = tb();
  expectRun(again, "+0", "0 new, 0 duplicate, 0 skipped");
  EXPECT_NE(again.out.find("✓ imap.example.org/Archive                 +0 messages\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM collect_runs WHERE status = 'ok'"), 2);

  // Garbage of the same size and time written in place of the folder file
  // (as a copy that keeps the times would): its change time moved, so it
  // is read, and its one message cannot be parsed.
  const struct timespec t = mtimeOf(inbox_);
  const std::string envelope = "From - Thu Mar 13 09:12:44 2025\n";
  testutil::WriteFile(inbox_, envelope + std::string(notes(1, 3).size() - envelope.size(), '\x01'));
  setMtime(inbox_, t);
  CliResult rewritten = tb();
  ASSERT_EQ(rewritten.status, 0) << rewritten.err;
  EXPECT_NE(rewritten.out.find("  messages: 0 new, 0 duplicate, 1 skipped\n"), std::string::npos)
      << rewritten.out;
  EXPECT_EQ(count(inboxMarks()), 0);
}

TEST_F(MarksTest, AGrownFolderIsReadFromItsMark) {
  testutil::WriteFile(inbox_, notes(1, 3));
  const int64_t end = static_cast<int64_t>(notes(1, 3).size());
  expectRun(tb(), "+3", "3 new, 0 duplicate, 0 skipped");

  appendFile(inbox_, notes(4, 2));
  // Only the two appended messages are read: none comes back as a duplicate.
  expectRun(tb(), "+2", "2 new, 0 duplicate, 0 skipped");
  StoreDb s(db());
  const std::string first_new = notes(1, 3) + notes(4, 1);
  EXPECT_EQ(s.Text("SELECT raw_ref FROM messages WHERE subject = 'note 4'"),
            testutil::Sha256Sum(inbox_) + "#" + std::to_string(end));
  EXPECT_EQ(s.Text("SELECT raw_ref FROM messages WHERE subject = 'note 5'"),
            testutil::Sha256Sum(inbox_) + "#" + std::to_string(first_new.size()));
  const std::string inbox_mark = " FROM store_marks WHERE path = CAST('" + inbox_ + "' AS BLOB)";
  EXPECT_EQ(s.Int("SELECT end_offset" + inbox_mark), static_cast<int64_t>(notes(1, 5).size()));
  EXPECT_EQ(s.Text("SELECT prefix_hash" + inbox_mark), testutil::Sha256Sum(inbox_));
}

TEST_F(MarksTest, ARewrittenOrShrunkFolderIsReadWhole) {
  struct Case {
    const char* name;
    std::string content;  // the folder after the first run
    bool same_time;       // its modification time put back
    bool new_inode;       // written to a new file renamed over it
    std::string counts;
  };
  const Case cases[] = {
      // Compacted at the same size: messages 4-6 replace 1-3 byte for byte.
      {"same size, new bytes", notes(4, 3), false, false, "3 new, 0 duplicate, 0 skipped"},
      {"shorter", notes(1, 1) + notes(7, 1), false, false, "1 new, 1 duplicate, 0 skipped"},
      {"new inode, same size and time", notes(4, 3), true, true, "3 new, 0 duplicate, 0 skipped"},
      // A message moved before the mark's end: a prefix that differs.
      {"grown with new bytes before the end", notes(4, 1) + notes(1, 3), false, false,
       "1 new, 3 duplicate, 0 skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(db());
    testutil::WriteFile(inbox_, notes(1, 3));
    ASSERT_EQ(tb().status, 0);
    const struct timespec t = mtimeOf(inbox_);
    if (c.new_inode) {
      testutil::WriteFile(inbox_ + ".new", c.content);
      std::filesystem::rename(inbox_ + ".new", inbox_);
    } else {
      testutil::WriteFile(inbox_, c.content);
    }
    // Otherwise a second earlier, so that a coarse clock cannot hide it
    // (a time ahead of the clock would look like a folder being written).
    struct timespec when = t;
    if (!c.same_time) --when.tv_sec;
    setMtime(inbox_, when);
    CliResult r = tb();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  messages: " + c.counts + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(MarksTest, OnlyTheNewMaildirFileIsRead) {
  testutil::WriteFile(inbox_, notes(1, 1));
  testutil::WriteFile(maildir_ + "/cur/1.M1P1.host", maildirMessage(1));
  testutil::WriteFile(maildir_ + "/cur/2.M2P1.host", maildirMessage(2));
  // Folders last changed a while ago get marks of their own.
  struct timespec t = mtimeOf(maildir_ + "/cur");
  t.tv_sec -= 60;
  setMtime(maildir_ + "/cur", t);
  setMtime(maildir_ + "/new", t);
  ASSERT_EQ(tb().status, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM store_marks WHERE path = CAST('" + maildir_ + "/cur' AS BLOB)"), 1);
  testutil::WriteFile(maildir_ + "/cur/3.M3P1.host", maildirMessage(3));
  CliResult r = tb();
  expectRun(r, "+0", "1 new, 0 duplicate, 0 skipped");
  EXPECT_NE(r.out.find("✓ imap.example.org/Archive                 +1 messages\n"), std::string::npos)
      << r.out;
}

TEST_F(MarksTest, EachSourceHasItsOwnMarks) {
  testutil::WriteFile(inbox_, notes(1, 3));
  expectRun(tb("me@example.com"), "+3", "3 new, 0 duplicate, 0 skipped");
  // The other source has no mark: it reads the folder and stores its own.
  expectRun(tb("other@example.com"), "+3", "3 new, 0 duplicate, 0 skipped");
  appendFile(inbox_, notes(4, 1));
  expectRun(tb("me@example.com"), "+1", "1 new, 0 duplicate, 0 skipped");
  expectRun(tb("other@example.com"), "+1", "1 new, 0 duplicate, 0 skipped");
  expectRun(tb("other@example.com"), "+0", "0 new, 0 duplicate, 0 skipped");
  EXPECT_EQ(count(inboxMarks()), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 8);
}

TEST_F(MarksTest, AKilledRunLeavesNoMark) {
  constexpr int kMessages = 3000;
  testutil::WriteFile(inbox_, e2e::generatedMbox(kMessages));
  {
    testutil::Child child(ZC_BINARY, {"drop-thunderbird", "--self", "me@example.com", "--db", db()}, env(),
                          /*err_terminal=*/true);
    ASSERT_TRUE(child.WaitForErr(" dup", 1));
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait().status, 128 + SIGKILL);
  }
  const int64_t stored = count("SELECT COUNT(*) FROM messages");
  EXPECT_LT(stored, kMessages);
  EXPECT_EQ(count(inboxMarks()), 0);

  CliResult r = tb();
  expectRun(r, "+" + std::to_string(kMessages - stored),
            std::to_string(kMessages - stored) + " new, " + std::to_string(stored) + " duplicate, 0 skipped");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), kMessages);
  EXPECT_EQ(count(inboxMarks()), 1);
}

TEST_F(MarksTest, AFolderWithAProblemGetsNoMark) {
  // A message that cannot be parsed makes the run partial: the folder is
  // read whole again next time.
  testutil::WriteFile(inbox_, notes(1, 2) + "From - Thu Mar 13 09:12:44 2025\n\xff\xfe\x00\x01\n\n");
  CliResult r = tb();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(inboxMarks()), 0) << r.out;
}

TEST_F(MarksTest, AStoreStillBeingWrittenGetsNoMark) {
  // Written just now and the quiet period long: the folder file's last
  // message and the maildir file are left for the next run, so neither
  // store may be marked, or the next run would pass them over for good.
  testutil::WriteFile(inbox_, notes(1, 3));
  testutil::WriteFile(maildir_ + "/cur/1.M1P1.host", maildirMessage(1));
  std::map<std::string, std::string> busy = env();
  busy[testutil::kQuietEnv] = "3600";
  CliResult held =
      testutil::Run(ZC_BINARY, {"drop-thunderbird", "--self", "me@example.com", "--db", db()}, busy);
  ASSERT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2) << held.out;
  EXPECT_EQ(count("SELECT COUNT(*) FROM store_marks"), 0) << held.out;

  CliResult r = tb();
  expectRun(r, "+1", "2 new, 2 duplicate, 0 skipped");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(count(inboxMarks()), 1);
}

TEST_F(MarksTest, ARedropOfAnUnchangedFileEndsAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"export.mbox", notes(1, 3)},
      {"export.pst", testutil::ReadFile(testutil::Fixture("pst/sample1.pst"))},
      {"archive.olm", testutil::ReadFile(std::string(ZC_OLM_DIR) + "/clean.olm")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home_ / c.name;
    testutil::WriteFile(file, c.bytes);
    const std::string hash = testutil::Sha256Sum(file);
    const std::vector<std::string> args{"drop", file, "--self", "me@example.com", "--db", db()};
    CliResult first = testutil::Run(ZC_BINARY, args, env());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out.find("note:"), std::string::npos) << first.out;
    EXPECT_EQ(count("SELECT COUNT(*) FROM store_marks WHERE path = CAST('" + file + "' AS BLOB)"), 1)
        << first.out;

    // Unchanged: neither read nor hashed (a read would count duplicates),
    // and the run records no hash it did not compute.
    CliResult again = testutil::Run(ZC_BINARY, args, env());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(
        again.out.find("messages: none read \u2014 the file is unchanged since it was last collected\n"),
        std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("note:"), std::string::npos) << again.out;
    EXPECT_EQ(again.err.find("hashing"), std::string::npos) << again.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM collect_runs WHERE status = 'ok' AND input_ref = '" + file +
                    "#sha256:" + hash + "'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM collect_runs WHERE status = 'ok' AND input_ref = '" + file +
                    "#unchanged'"),
              1);

    // Another file of the same size copied over it with its times kept
    // (cp -p): its change time moved, so it is read.
    const std::string other = home_ / (std::string("other-") + c.name);
    // Its first bytes are the original's, as a look at the kind of file
    // sees them.
    testutil::WriteFile(other, c.bytes.substr(0, 4) + std::string(c.bytes.size() - 4, '\x01'));
    setMtime(other, mtimeOf(file));
    const CliResult cp = testutil::Run("/bin/cp", {"-p", other, file}, env());
    ASSERT_EQ(cp.status, 0) << cp.err;
    ASSERT_EQ(mtimeOf(file).tv_sec, mtimeOf(other).tv_sec);
    ASSERT_EQ(std::filesystem::file_size(file), c.bytes.size());
    // Read: the mark of the earlier content is gone with it.
    CliResult copied = testutil::Run(ZC_BINARY, args, env());
    EXPECT_NE(copied.err.find("hashing " + std::string(c.name) + "…"), std::string::npos) << copied.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM store_marks WHERE path = CAST('" + file +
                    "' AS BLOB) AND prefix_hash = '" + hash + "'"),
              0)
        << copied.out << copied.err;
  }

  // Changed: read again, whole.
  const std::string mbox = home_ / "export.mbox";
  testutil::WriteFile(mbox, notes(1, 4));
  CliResult changed =
      testutil::Run(ZC_BINARY, {"drop", mbox, "--self", "me@example.com", "--db", db()}, env());
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.out.find("messages: 1 new, 3 duplicate, 0 skipped\n"), std::string::npos) << changed.out;
}

}  // namespace
}  // namespace zc
