#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "util/text.h"

// Apple Mail's mail through the real binary: the live store under
// ~/Library/Mail (drop-applemail), export folders, single message files and
// compressed mbox files (drop). The message files are the fixture samples,
// whose expected values Python's email and plistlib gave.
namespace zc {
namespace {

using testutil::CliResult;

constexpr std::string_view kDefaultDB = "Library/Application Support/Zelvar/orvel.db";
constexpr std::string_view kExcluded = "excluded (deleted/junk-class folder — never collected)";

// A report line: mark, folder padded to 40 columns, outcome.
std::string line(const std::string& mark, const std::string& folder, std::string_view outcome) {
  size_t width = 0;
  for (unsigned char c : folder) width += (c & 0xC0) != 0x80;
  return mark + " " + folder + std::string(width < 40 ? 40 - width : 0, ' ') + " " + std::string(outcome) +
         "\n";
}

std::string mboxText(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out += "From - Thu Mar 13 09:12:44 2025\nFrom: Sender <sender@example.org>\nSubject: export " + n +
           "\nMessage-ID: <x" + n + "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody\n\n";
  }
  return out;
}

// One ".emlx" file: the byte count, the message, a property list with
// `flags`.
std::string emlx(const std::string& subject, const std::string& from, const std::string& id, int flags = 1) {
  const std::string msg = "From: " + from + "\nTo: ada@gmail.com\nSubject: " + subject + "\nMessage-ID: <" +
                          id + ">\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nAbout " + subject + ".\n";
  return std::to_string(msg.size()) + "\n" + msg +
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\">\n<dict>\n\t<key>flags</key>\n\t<integer>" +
         std::to_string(flags) + "</integer>\n</dict>\n</plist>\n";
}

// Runs `sql` on the SQLite file at `path` (made with its folder when
// missing).
void sqlFile(const std::string& path, const std::string& sql) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

class AppleMailTest : public ::testing::Test {
 protected:
  CliResult run(const std::string& cmd, std::vector<std::string> args) {
    args.insert(args.begin(), cmd);
    return testutil::Run(ZC_BINARY, args, {{"HOME", home_.path()}});
  }
  std::string write(const std::string& rel, const std::string& content) {
    const std::string p = home_ / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testutil::WriteFile(p, content);
    return p;
  }
  std::string sample(const std::string& name) {
    return testutil::ReadFile(testutil::Fixture("applemail/" + name));
  }
  std::string db() const { return home_ / kDefaultDB; }
  std::string lib() const { return home_ / "Library/Mail/V10"; }

  // One account with an inbox spread over digit folders, a sent mailbox,
  // trash and junk, and an "On My Mac" mailbox; the damaged samples and a
  // pipe sit among the inbox's files.
  void buildStore() {
    const std::string in = "Library/Mail/V10/ACCT-1/INBOX.mbox/8F1C/Data/";
    write(in + "1/Messages/1.emlx", sample("plain.emlx"));
    write(in + "1/Messages/2.emlx", sample("deleted.emlx"));
    write(in + "2/Messages/3.partial.emlx", sample("partial.partial.emlx"));
    write(in + "Messages/4.emlx", sample("badcount.emlx"));
    write(in + "Messages/5.emlx", sample("pastend.emlx"));
    write(in + "Messages/6.emlx", sample("empty.emlx"));
    ASSERT_EQ(mkfifo((home_ / (in + "Messages/7.emlx")).c_str(), 0600), 0);
    write(in + "Messages/b\x01\xff.emlx", sample("noplist.emlx"));
    write(in + "Attachments/3/2/Q1 report.pdf", "%PDF");
    write("Library/Mail/V10/ACCT-1/INBOX.mbox/Info.plist", "<plist/>");
    write("Library/Mail/V10/ACCT-1/Sent Messages.mbox/8F1D/Data/Messages/1.emlx", sample("crlf.emlx"));
    write("Library/Mail/V10/ACCT-1/Deleted Messages.mbox/8F1E/Data/Messages/1.emlx", sample("plain.emlx"));
    write("Library/Mail/V10/ACCT-1/Junk.mbox/8F1F/Data/Messages/1.emlx", sample("plain.emlx"));
    write("Library/Mail/V10/Mailboxes/Local.mbox/8F20/Data/Messages/1.emlx", sample("brokenplist.emlx"));
    write("Library/Mail/V10/MailData/Envelope Index", "not mail");
    write("Library/Mail/V9/OLD/INBOX.mbox/A/Data/Messages/1.emlx", sample("crlf.emlx"));
  }

  testutil::TempDir home_;
};

TEST_F(AppleMailTest, CollectsTheLiveStore) {
  buildStore();
  CliResult r = run("drop-applemail", {"--self", "Me@Example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note = "ACCT-1/INBOX/4.emlx: first line is not a byte count";
  EXPECT_EQ(r.out, line("·", "ACCT-1/Deleted Messages", kExcluded) +
                       line("✓", "ACCT-1/INBOX", "+4 messages") + line("·", "ACCT-1/Junk", kExcluded) +
                       line("✓", "ACCT-1/Sent Messages", "+1 messages") + "apple mail bridge → " + db() +
                       "\n"
                       "  source:   applemail:me@example.com\n"
                       "  messages: 5 new, 0 duplicate, 1 skipped\n"
                       "  note:     " +
                       note + " (run recorded as partial)\n");

  testutil::StoreQuery q(db());
  const std::string in = "ACCT-1/INBOX.mbox/8F1C/Data/";
  const std::string sent = "ACCT-1/Sent Messages.mbox/8F1D/Data/Messages/1.emlx";
  auto hash = [&](const std::string& rel) { return testutil::Sha256Sum(lib() + "/" + rel); };
  EXPECT_EQ(
      q.Rows(
          "SELECT subject, direction, from_addr, attachment_names, raw_ref FROM messages ORDER BY subject"),
      (std::vector<std::vector<std::string>>{
          {"Grüße", "out", "ada@example.org", "[]", hash(sent) + "#emlx:" + sent},
          {"no list", "in", "ada@example.org", "[]",
           hash(in + "Messages/b\x01\xff.emlx") + "#emlx:" + in + "Messages/b\x01\xEF\xBF\xBD.emlx"},
          {"past end", "in", "ada@example.org", "[]",
           hash(in + "Messages/5.emlx") + "#emlx:" + in + "Messages/5.emlx"},
          {"plain one", "in", "ada@example.org", "[]",
           hash(in + "1/Messages/1.emlx") + "#emlx:" + in + "1/Messages/1.emlx"},
          {"report attached", "in", "bo@example.org", "[\"Q1 report.pdf\"]",
           hash(in + "2/Messages/3.partial.emlx") + "#emlx:" + in + "2/Messages/3.partial.emlx"},
      }));
  EXPECT_EQ(q.Rows("SELECT source_id, kind, channel, display_name FROM sources"),
            (std::vector<std::vector<std::string>>{
                {"applemail:me@example.com", "applemail", "local-store", "Apple Mail bridge"}}));
  EXPECT_EQ(q.Rows("SELECT input_ref, status, error, messages_new FROM collect_runs"),
            (std::vector<std::vector<std::string>>{{"applemail:" + lib(), "partial", note, "5"}}));

  // Nothing changed: the stored files are not read again (no duplicates),
  // the one that could not be stored is tried again. "On My Mac" only when
  // asked for.
  CliResult again = run("drop-applemail", {"--self", "me@example.com", "--include-local"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(line("✓", "ACCT-1/INBOX", "+0 messages")), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(line("✓", "On My Mac/Local", "+1 messages")), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  messages: 1 new, 0 duplicate, 1 skipped\n"), std::string::npos) << again.out;
}

// A Gmail account as Apple Mail keeps it: a folder named by its id, a
// message in All Mail and again in a label's mailbox, a partial copy beside
// a full one, and Gmail's own sent mailbox. A re-run reads no message file;
// one that changed is read again.
TEST_F(AppleMailTest, GmailLabelCopiesAreReadOnce) {
  const std::string id = "3B5B0C1E-7A2D-4F7B-9C1A-2D3E4F5A6B7C";
  const std::string acct = "Library/Mail/V10/" + id + "/";
  const std::string all = acct + "[Gmail].mbox/All Mail.mbox/9A1B/Data/Messages/";
  std::vector<std::string> files = {
      write(all + "1.emlx", emlx("first", "Bo <bo@example.org>", "a1@example.org")),
      write(all + "2.emlx", emlx("second", "Bo <bo@example.org>", "a2@example.org")),
      write(all + "3.emlx", emlx("third, whole", "Bo <bo@example.org>", "a3@example.org")),
      write(all + "3.partial.emlx", emlx("third, partial", "Bo <bo@example.org>", "a3p@example.org")),
      write(acct + "Work.mbox/9A1C/Data/Messages/7.emlx",
            emlx("first", "Bo <bo@example.org>", "a1@example.org")),
      write(acct + "[Gmail].mbox/Sent Mail.mbox/9A1D/Data/Messages/4.emlx",
            emlx("my answer", "Ada <ada@gmail.com>", "s1@example.org")),
  };
  sqlFile(
      home_ / "Library/Accounts/Accounts4.sqlite",
      "CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, ZPARENTACCOUNT INTEGER, ZACCOUNTDESCRIPTION VARCHAR, "
      "ZIDENTIFIER VARCHAR, ZUSERNAME VARCHAR);"
      "INSERT INTO ZACCOUNT VALUES (1, NULL, 'Google', 'GOOGLE-1', 'ada@gmail.com');"
      "INSERT INTO ZACCOUNT VALUES (2, 1, NULL, '" +
          id + "', NULL);");
  const std::string name = "Google (ada@gmail.com)";

  CliResult list = run("drop-applemail", {"--list", "--account", "ada@gmail.com"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  emlx     " + name + "/[Gmail]/Sent Mail (1 files)  [sent-class]\n"),
            std::string::npos)
      << list.out;

  // The sender is no own address: the sent mailbox makes the message outgoing.
  CliResult first = run("drop-applemail", {"--self", "me@example.com", "--account", "google"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.substr(0, first.out.find("apple mail bridge")),
            line("✓", name + "/Work", "+1 messages") + line("✓", name + "/[Gmail]", "+0 messages") +
                line("✓", name + "/[Gmail]/All Mail", "+2 messages") +
                line("✓", name + "/[Gmail]/Sent Mail", "+1 messages"));
  EXPECT_NE(first.out.find("  messages: 4 new, 1 duplicate, 0 skipped\n"), std::string::npos) << first.out;
  testutil::StoreQuery q(db());
  // Raw references stay the files' paths below the library.
  EXPECT_EQ(
      q.Rows("SELECT subject, direction, substr(raw_ref, 66) FROM messages ORDER BY subject"),
      (std::vector<std::vector<std::string>>{
          {"first", "in", "emlx:" + id + "/Work.mbox/9A1C/Data/Messages/7.emlx"},
          {"my answer", "out", "emlx:" + id + "/[Gmail].mbox/Sent Mail.mbox/9A1D/Data/Messages/4.emlx"},
          {"second", "in", "emlx:" + id + "/[Gmail].mbox/All Mail.mbox/9A1B/Data/Messages/2.emlx"},
          {"third, whole", "in", "emlx:" + id + "/[Gmail].mbox/All Mail.mbox/9A1B/Data/Messages/3.emlx"},
      }));

  // Nothing changed: a run that read any file would count it as a
  // duplicate (and a rewrite in place, even with its size and time kept,
  // moves the file's change time, so it would be read).
  CliResult again = run("drop-applemail", {"--self", "me@example.com"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("  messages: 0 new, 0 duplicate, 0 skipped\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("note:"), std::string::npos) << again.out;

  // A file that changed is read again.
  testutil::WriteFile(files[1], emlx("second", "Bo <bo@example.org>", "a2@example.org"));
  CliResult changed = run("drop-applemail", {"--self", "me@example.com"});
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.out.find("  messages: 0 new, 1 duplicate, 0 skipped\n"), std::string::npos)
      << changed.out;
  EXPECT_EQ(q.Column("SELECT group_concat(status) FROM (SELECT status FROM collect_runs ORDER BY rowid)"),
            "ok,ok,ok");
}

// Mail's index marks a message deleted that its file does not: it is left
// out, but only when the index's row is that message (its subject agrees,
// a reply's "Re: " aside). An index of another layout, or none that can be
// read, is done without.
TEST_F(AppleMailTest, MailIndexCrossChecksDeletion) {
  const std::string box = "Library/Mail/V10/ACCT/INBOX.mbox/U/Data/Messages/";
  const std::string real_schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE subjects (ROWID INTEGER PRIMARY KEY, subject TEXT);"
      "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, message_id INTEGER, mailbox INTEGER, subject "
      "INTEGER, "
      "subject_prefix TEXT, deleted INTEGER, read INTEGER, flagged INTEGER, flags INTEGER);";
  const std::string rows =
      "INSERT INTO subjects VALUES (1, 'keep me'), (2, 'drop me'), (3, 'another message'), (4, 'reply "
      "gone'), "
      "(5, 'flag gone');"
      "INSERT INTO messages VALUES (10, 0, 1, 1, '', 0, 1, 0, 0), (11, 0, 1, 2, '', 1, 1, 0, 0), "
      "(12, 0, 1, 3, '', 1, 1, 0, 0), (13, 0, 1, 4, 'Re: ', 1, 1, 0, 0), (14, 0, 1, 5, '', 0, 1, 0, 0);";
  const struct {
    std::string name, index;
    std::string kept;
  } cases[] = {
      {"index as Mail keeps it", real_schema + rows, "Re: renumbered,keep me"},
      {"no deleted column",
       "CREATE TABLE subjects (ROWID INTEGER PRIMARY KEY, subject TEXT);"
       "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, subject INTEGER, is_gone INTEGER);"
       "INSERT INTO messages VALUES (11, 2, 1);",
       "Re: renumbered,Re: reply gone,drop me,keep me"},
      {"no subjects table",
       "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, subject TEXT, deleted INTEGER);",
       "Re: renumbered,Re: reply gone,drop me,keep me"},
      {"not a database", "", "Re: renumbered,Re: reply gone,drop me,keep me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir home;
    auto put = [&](const std::string& rel, const std::string& content) {
      std::filesystem::create_directories(std::filesystem::path(home / rel).parent_path());
      testutil::WriteFile(home / rel, content);
    };
    put(box + "10.emlx", emlx("keep me", "bo@example.org", "k@x"));
    put(box + "11.emlx", emlx("drop me", "bo@example.org", "d@x"));
    put(box + "12.emlx", emlx("Re: renumbered", "bo@example.org", "r@x"));
    put(box + "13.emlx", emlx("Re: reply gone", "bo@example.org", "g@x"));
    put(box + "14.emlx", emlx("flag gone", "bo@example.org", "f@x", 3));  // deleted by its own flags
    const std::string index = home / "Library/Mail/V10/MailData/Envelope Index";
    if (c.index.empty()) {
      put("Library/Mail/V10/MailData/Envelope Index", "SQLite format 3 but not really");
    } else {
      sqlFile(index, c.index);
    }
    // Mail has the index open meanwhile.
    sqlite3* mail = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &mail), SQLITE_OK);
    CliResult r =
        testutil::Run(ZC_BINARY, {"drop-applemail", "--self", "me@example.com"}, {{"HOME", home.path()}});
    sqlite3_close(mail);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    testutil::StoreQuery q(home / kDefaultDB);
    EXPECT_EQ(q.Column("SELECT group_concat(subject) FROM (SELECT subject FROM messages ORDER BY subject)"),
              c.kept);
  }
}

// Wrong byte counts and empty files are noted once: what could be stored
// is, the files are marked, and the next run is whole again. A link among
// the message files is never followed.
TEST_F(AppleMailTest, DamagedFilesNotedOnce) {
  const std::string box = "Library/Mail/V10/ACCT/INBOX.mbox/U/Data/Messages/";
  write(box + "1.emlx", sample("pastend.emlx"));
  write(box + "2.emlx", sample("shortcount.emlx"));
  write(box + "3.emlx", sample("empty.emlx"));
  const std::string outside = write("elsewhere/secret.emlx", sample("plain.emlx"));
  ASSERT_EQ(symlink(outside.c_str(), (home_ / (box + "4.emlx")).c_str()), 0);

  CliResult first = run("drop-applemail", {"--self", "me@example.com"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(line("✓", "ACCT/INBOX", "+2 messages")), std::string::npos) << first.out;
  EXPECT_NE(
      first.out.find("  messages: 2 new, 0 duplicate, 0 skipped\n  note:     ACCT/INBOX/1.emlx: byte count "
                     "5000 runs past the end of the file (160 bytes read) (run recorded as partial)\n"),
      std::string::npos)
      << first.out;
  testutil::StoreQuery q(db());
  // The whole messages, as Python's email reads them from the fixture's
  // construction (expected.tsv).
  EXPECT_EQ(q.Rows("SELECT subject, body_text FROM messages ORDER BY subject"),
            (std::vector<std::vector<std::string>>{{"past end", "Hello there."},
                                                   {"short count", "Hello there.\nSecond line."}}));

  CliResult again = run("drop-applemail", {"--self", "me@example.com"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("  messages: 0 new, 0 duplicate, 0 skipped\n"), std::string::npos) << again.out;
  EXPECT_EQ(q.Column("SELECT group_concat(status) FROM (SELECT status FROM collect_runs ORDER BY rowid)"),
            "partial,ok");
}

// A message file Mail may still be writing is left for the next run, in
// the words the Thunderbird route uses for a maildir file: not skipped, and
// not marked, so the next run stores it.
TEST_F(AppleMailTest, AFileWrittenMomentsAgoIsLeftForTheNextRun) {
  const std::string box = "Library/Mail/V10/ACCT/INBOX.mbox/U/Data/Messages/";
  const std::string old_file = write(box + "1.emlx", emlx("older", "a@example.org", "o@x"));
  write(box + "2.emlx", emlx("newer", "b@example.org", "n@x"));
  testutil::Age(old_file, 60);

  CliResult first = testutil::Run(ZC_BINARY, {"drop-applemail", "--self", "me@example.com"},
                                  {{"HOME", home_.path()}, {testutil::kQuietEnv, "10"}});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find(line("✓", "ACCT/INBOX",
                                "+1 messages; 1 message left for the next run (still being "
                                "written)")),
            std::string::npos)
      << first.out;
  EXPECT_NE(
      first.out.find("  messages: 1 new, 0 duplicate, 0 skipped\n  note:     ACCT/INBOX: 1 message left "
                     "for the next run (still being written) (run recorded as partial)\n"),
      std::string::npos)
      << first.out;

  CliResult again = run("drop-applemail", {"--self", "me@example.com"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(line("✓", "ACCT/INBOX", "+1 messages")), std::string::npos) << again.out;
  testutil::StoreQuery q(db());
  EXPECT_EQ(q.Lines("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(q.Column("SELECT group_concat(status) FROM (SELECT status FROM collect_runs ORDER BY rowid)"),
            "partial,ok");
}

// Mailboxes, folders and files that cannot be read are noted, what can be
// read is collected, and the run is partial. As root (CI) the collector
// runs as user nobody, who owns the tree.
TEST_F(AppleMailTest, UnreadableMailboxesAreNoted) {
  const std::string acct = "Library/Mail/V10/ACCT/";
  write(acct + "INBOX.mbox/U/Data/1/Messages/1.emlx", emlx("readable", "bo@example.org", "r1@x"));
  const std::string locked_file =
      write(acct + "INBOX.mbox/U/Data/1/Messages/5.emlx", emlx("locked file", "bo@example.org", "r5@x"));
  write(acct + "INBOX.mbox/U/Data/2/Messages/2.emlx", emlx("locked folder", "bo@example.org", "r2@x"));
  write(acct + "Locked.mbox/U/Data/Messages/3.emlx", emlx("locked mailbox", "bo@example.org", "r3@x"));
  std::vector<std::string> args = {"drop-applemail", "--self", "me@example.com"};
  std::string binary = ZC_BINARY;
  if (geteuid() == 0) {
    CliResult probe =
        testutil::Run("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZC_BINARY, "version"}, {});
    if (probe.status != 0) GTEST_SKIP() << "user nobody cannot run " << ZC_BINARY << ": " << probe.err;
    ASSERT_EQ(lchown(home_.path().c_str(), 65534, 65534), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) {
      ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZC_BINARY});
    binary = "/usr/bin/setpriv";
  }
  const std::vector<std::string> locked = {locked_file, home_ / (acct + "INBOX.mbox/U/Data/2/Messages"),
                                           home_ / (acct + "Locked.mbox")};
  for (const std::string& p : locked) ASSERT_EQ(chmod(p.c_str(), 0), 0) << p;
  CliResult r = testutil::Run(binary, args, {{"HOME", home_.path()}});
  for (const std::string& p : locked) chmod(p.c_str(), 0755);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out.substr(0, r.out.find("apple mail bridge")),
      line("✗", "ACCT/INBOX",
           "cannot read: list " + lib() +
               "/ACCT/INBOX.mbox/U/Data/2/Messages: Permission denied; +1 messages") +
          line("✗", "ACCT/Locked", "cannot read: list " + lib() + "/ACCT/Locked.mbox: Permission denied"));
  EXPECT_NE(
      r.out.find(
          "  messages: 1 new, 0 duplicate, 1 skipped\n  note:     ACCT/INBOX/5.emlx: cannot read: open " +
          locked_file + ": Permission denied (run recorded as partial)\n"),
      std::string::npos)
      << r.out;
  testutil::StoreQuery q(db());
  EXPECT_EQ(q.Column("SELECT status FROM collect_runs"), "partial");
}

TEST_F(AppleMailTest, ListAndRefusals) {
  CliResult none = run("drop-applemail", {"--self", "me@example.com"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "zelvar-collect: no Apple Mail store found under ~/Library/Mail — run `zelvar-collect doctor`\n");

  buildStore();
  CliResult list = run("drop-applemail", {"--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "library " + lib() +
                          "\n"
                          "  excluded ACCT-1/Deleted Messages — deleted/junk-class folder — never collected\n"
                          "  emlx     ACCT-1/INBOX (8 files)\n"
                          "  excluded ACCT-1/Junk — deleted/junk-class folder — never collected\n"
                          "  emlx     ACCT-1/Sent Messages (1 files)  [sent-class]\n");
  EXPECT_FALSE(testutil::Exists(db()));

  CliResult other = run("drop-applemail", {"--self", "me@example.com", "--account", "nomatch"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "zelvar-collect: no Apple Mail mailboxes found in " + lib() +
                           " matching --account nomatch — run `zelvar-collect doctor`\n");

  // Without Full Disk Access listing the folder fails; root reads it anyway.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((home_ / "Library/Mail").c_str(), 0), 0);
    CliResult denied = run("drop-applemail", {"--self", "me@example.com"});
    chmod((home_ / "Library/Mail").c_str(), 0755);
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("Full Disk Access"), std::string::npos) << denied.err;
  }
}

TEST_F(AppleMailTest, ExportFoldersDropLikeMbox) {
  const std::string inbox = write("Exports/Inbox.mbox/mbox", mboxText(1, 2));
  write("Exports/Inbox.mbox/table_of_contents", std::string("\0\1toc", 5));
  write("Exports/Inbox.mbox/Info.plist", "<plist/>");
  const std::string sub = write("Exports/Inbox.mbox/Projects.mbox/mbox", mboxText(3, 1));
  write("Exports/notes.txt", "not mail");
  const std::string dir = home_ / "Exports";

  CliResult r = run("drop", {dir, "--self", "me@example.com", "--db", db()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("✓", "Inbox.mbox/Projects.mbox", "+1 messages") +
                       line("✓", "Inbox.mbox", "+2 messages") + "dropped Exports → " + db() +
                       "\n"
                       "  source:   gmail:me@example.com\n"
                       "  messages: 3 new, 0 duplicate, 0 skipped\n");
  testutil::StoreQuery q(db());
  const std::string h1 = testutil::Sha256Sum(inbox), h2 = testutil::Sha256Sum(sub);
  EXPECT_EQ(q.Column("SELECT subject || ' ' || raw_ref FROM messages ORDER BY subject"),
            "export 1 " + h1 + "#0\nexport 2 " + h1 + "#" + std::to_string(mboxText(1, 1).size()) +
                "\nexport 3 " + h2 + "#0");
  EXPECT_EQ(q.Column("SELECT input_ref || ' ' || status FROM collect_runs"),
            dir + "#sha256:" + h2 + "," + h1 + " ok");

  // One export on its own: the folder names the run, the mbox file's hash
  // the messages.
  CliResult one =
      run("drop", {home_ / "Exports/Inbox.mbox/Projects.mbox", "--self", "me@example.com", "--db", db()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("  messages: 0 new, 1 duplicate, 0 skipped\n"), std::string::npos) << one.out;

  // Any other folder is refused before a run is begun.
  std::filesystem::create_directories(home_ / "Plain/Sub");
  CliResult plain = run("drop", {home_ / "Plain", "--self", "me@example.com", "--db", db()});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("is a folder without an Apple Mail export"), std::string::npos) << plain.err;
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM collect_runs"), 2);
}

TEST_F(AppleMailTest, SingleMessageFiles) {
  const struct {
    std::string file, content;
    std::string summary;  // the messages line
    std::string ref_at;   // "#<offset>" of the stored message, empty when none
  } cases[] = {
      {"one.emlx", sample("plain.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
      // Dropped by hand, a message marked deleted is still wanted.
      {"gone.emlx", sample("deleted.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
      {"report.partial.emlx", sample("partial.partial.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
      {"one.eml", "From: a@example.org\nSubject: eml\nMessage-ID: <e@x>\n\nbody\n",
       "1 new, 0 duplicate, 0 skipped", "#0"},
      {"bad.emlx", sample("badcount.emlx"), "0 new, 0 duplicate, 1 skipped", ""},
      // A byte count past the end of the file: stored as far as it goes.
      {"cut.emlx", sample("pastend.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(c.file, c.content);
    const std::string store = home_ / (c.file + ".db");
    CliResult r = run("drop", {path, "--self", "me@example.com", "--db", store});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  messages: " + c.summary + "\n"), std::string::npos) << r.out;
    testutil::StoreQuery q(store);
    EXPECT_EQ(q.Column("SELECT raw_ref FROM messages"),
              c.ref_at.empty() ? "" : testutil::Sha256Sum(path) + c.ref_at);
  }
}

TEST_F(AppleMailTest, CompressedMboxFiles) {
  for (const char* ext : {"gz", "bz2", "xz", "zst"}) {
    SCOPED_TRACE(ext);
    const std::string path = testutil::Fixture(std::string("compressed/complex.mbox.") + ext);
    const std::string store = home_ / (std::string(ext) + ".db");
    CliResult r = run("drop", {path, "--self", "me@example.com", "--db", store});
    ASSERT_EQ(r.status, 0) << r.err;
    // Python's mailbox counts 2 messages in the uncompressed file.
    EXPECT_NE(r.out.find("  messages: 2 new, 0 duplicate, 0 skipped\n"), std::string::npos) << r.out;
    testutil::StoreQuery q(store);
    const std::string hash = testutil::Sha256Sum(path);
    EXPECT_EQ(q.Column("SELECT input_ref FROM collect_runs"), path + "#sha256:" + hash);
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages WHERE raw_ref LIKE '" + hash + "#%'"), 2);
  }

  const struct {
    std::string name, content, note;
  } odd[] = {
      // "not mail" and a line feed, as `gzip -n` writes it.
      {"notes.txt.gz",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xcb\x2f\x51\xc8\x4d\xcc\xcc\xe1\x02\x00"
                   "\x01\x13\x4b\xe8\x09\x00\x00\x00",
                   29),
       "no messages found in notes.txt.gz"},
      {"cut.mbox.gz", testutil::ReadFile(testutil::Fixture("compressed/complex.mbox.gz")).substr(0, 200),
       "no messages found in cut.mbox.gz (read "},
      {"empty.mbox.xz", "", ""},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    CliResult r = run("drop", {path, "--self", "me@example.com", "--db", db()});
    if (util::HasPrefix(c.note, "no messages found")) {
      // Nothing in it is mail: an error, not a note.
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("zelvar-collect: " + c.note), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.note.empty()) {
      EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("  note:     " + c.note), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace zc
