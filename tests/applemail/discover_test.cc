/*
 * Lays out Mail folders in a temporary directory and checks what FindLibrary, Discover,
 * isSentMailbox and FindExports make of them. The fixture's helpers create files and folders by
 * relative path, and shown() flattens each mailbox into one line, so a whole result is compared as
 * a list of strings in its exact order. Tests about account names also write an SQLite file under
 * Accounts, next to Mail; Discover is handed just the library root and the names still turn up.
 * gtest makes a new fixture object per test, so no tree is shared between them.
 */
#include "applemail/discover.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "applemail/mac_db.h"
#include "tbdrop/tree.h"
#include "testutil/testutil.h"

namespace zc::applemail {
namespace {

class DiscoverTest : public ::testing::Test {
 protected:
  // Makes missing parent folders too, so a single call can lay out a whole mailbox path. The
  // default content is one byte that is no real message: the tests turn on names, places and file
  // types.
  std::string file(const std::string& rel, const std::string& content = "x") {
    const std::string p = dir_ / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testutil::WriteFile(p, content);
    return p;
  }
  std::string mkdir(const std::string& rel) {
    std::filesystem::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  // Just puts the path together; the folder exists once a test has created something below it.
  std::string root() const { return dir_ / "Mail/V10"; }

  // "<folder>|<Messages folders joined with ,>|<files>|<sent>|<skipped>"
  // per mailbox, and "|<unreadable>" when it could not all be read.
  static std::vector<std::string> shown(const Library& lib) {
    std::vector<std::string> out;
    for (const Mailbox& m : lib.Mailboxes) {
      std::string dirs;
      for (const std::string& f : m.MessageDirs) dirs += (dirs.empty() ? "" : ",") + f;
      // Skipped is reduced to one word, so its wording is free to change, while the text of
      // Unreadable is compared in full.
      out.push_back(m.Folder + "|" + dirs + "|" + std::to_string(m.FileCount) + "|" +
                    (m.IsSent ? "sent" : "") + "|" + (m.Skipped.empty() ? "" : "excluded") +
                    (m.Unreadable.empty() ? "" : "|" + m.Unreadable));
    }
    return out;
  }

  testutil::TempDir dir_;
};

TEST_F(DiscoverTest, NewestLibraryByNumber) {
  for (const char* v : {"Mail/V2", "Mail/V9", "Mail/V10", "Mail/Vx", "Mail/V11.bak"}) mkdir(v);
  file("Mail/V12");  // a file, not a folder
  auto found = FindLibrary(dir_ / "Mail");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir_ / "Mail/V10");

  // A missing Mail folder is a success with an empty path, not an error.
  auto none = FindLibrary(dir_ / "Nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

// One account with the cases the walk has to tell apart. All of them sit in the same tree, so a
// rule that is too greedy shows up as an extra line or a higher count.
TEST_F(DiscoverTest, AccountsMailboxesAndMessageFiles) {
  const std::string a = "Mail/V10/1F2E-ACCT/";
  file(a + "INBOX.mbox/Info.plist");
  // INBOX ends up with three messages: 12.emlx, 9.partial.emlx and 3.emlx. The partial one counts
  // like the others, notes.txt does not.
  file(a + "INBOX.mbox/U1/Data/1/2/Messages/12.emlx");
  file(a + "INBOX.mbox/U1/Data/9/Messages/9.partial.emlx");
  file(a + "INBOX.mbox/U1/Data/Messages/3.emlx");
  file(a + "INBOX.mbox/U1/Data/Messages/notes.txt");
  file(a + "INBOX.mbox/U1/Data/Attachments/3/2/Messages/4.emlx");  // never a message folder
  // A nested mailbox lies beside its parent's U1 folder. Its messages are counted for itself and
  // not for INBOX.
  file(a + "INBOX.mbox/Work.mbox/U2/Data/Messages/5.emlx");
  file(a + "INBOX.mbox/Work.mbox/Deeper.mbox/U3/Data/Messages/6.emlx");
  file(a + "Sent Messages.mbox/U4/Data/Messages/7.emlx");
  file(a + "[Gmail].mbox/All Mail.mbox/U5/Data/Messages/8.emlx");
  // Deleted, trash and junk in several spellings, and Greek: listed, never
  // looked into.
  for (const char* x : {"Deleted Messages", "deleted items", "TRASH", "Junk Email", "[Gmail].mbox/Spam",
                        "Κάδος απορριμμάτων"}) {
    // Each gets a message file, so a walk that did look inside would show a folder and a count of
    // 1 in place of 0.
    file(a + x + ".mbox/U/Data/Messages/1.emlx");
  }
  file(a + "Notes.mbox", "a file, not a mailbox");
  // None of these three is to be taken for an account: MailData turns up in no result, Mailboxes
  // needs LocalMailboxes::Include, and a folder without a mailbox is left out of Accounts.
  file("Mail/V10/MailData/Envelope Index.mbox/U/Data/Messages/1.emlx");
  file("Mail/V10/Mailboxes/Local.mbox/U/Data/Messages/1.emlx");
  file("Mail/V10/0000-EMPTY/Info.plist");
  // A link back up the tree is never followed.
  ASSERT_EQ(symlink("..", (dir_ / (a + "INBOX.mbox/U1/Data/loop")).c_str()), 0);
  ASSERT_EQ(symlink("../../Sent Messages.mbox", (dir_ / (a + "Linked.mbox")).c_str()), 0);

  auto lib = Discover(root(), "", LocalMailboxes::Skip);
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(lib->Accounts, std::vector<std::string>{"1F2E-ACCT"});
  const std::string in = "1F2E-ACCT/INBOX.mbox/";
  // The order is that of the bytes: capitals, then "[", then small letters, then Greek. That is
  // why "deleted items" comes so far behind "Deleted Messages". [Gmail] has no messages of its own
  // but is listed, as the parent of All Mail.
  EXPECT_EQ(shown(*lib),
            (std::vector<std::string>{
                "1F2E-ACCT/Deleted Messages||0||excluded",
                "1F2E-ACCT/INBOX|" + in + "U1/Data/1/2/Messages," + in + "U1/Data/9/Messages," + in +
                    "U1/Data/Messages|3||",
                "1F2E-ACCT/INBOX/Work|" + in + "Work.mbox/U2/Data/Messages|1||",
                "1F2E-ACCT/INBOX/Work/Deeper|" + in + "Work.mbox/Deeper.mbox/U3/Data/Messages|1||",
                "1F2E-ACCT/Junk Email||0||excluded",
                "1F2E-ACCT/Sent Messages|1F2E-ACCT/Sent Messages.mbox/U4/Data/Messages|1|sent|",
                "1F2E-ACCT/TRASH||0||excluded",
                "1F2E-ACCT/[Gmail]||0||",
                "1F2E-ACCT/[Gmail]/All Mail|1F2E-ACCT/[Gmail].mbox/All Mail.mbox/U5/Data/Messages|1||",
                "1F2E-ACCT/[Gmail]/Spam||0||excluded",
                "1F2E-ACCT/deleted items||0||excluded",
                "1F2E-ACCT/Κάδος απορριμμάτων||0||excluded",
            }));

  // The filter applies to accounts only: it matches none here, yet the local mailbox is still
  // returned, under "On My Mac".
  auto local = Discover(root(), "nomatch", LocalMailboxes::Include);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Accounts.empty());
  EXPECT_EQ(shown(*local),
            std::vector<std::string>{"On My Mac/Local|Mailboxes/Local.mbox/U/Data/Messages|1||"});

  // Matches in the middle of the folder name and in the other case.
  auto filtered = Discover(root(), "2e-ac", LocalMailboxes::Skip);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->Accounts, std::vector<std::string>{"1F2E-ACCT"});
}

// An account list in the layout the system keeps (Core Data's ZACCOUNT),
// written with `sql` after the table is made.
void writeAccounts(const std::string& path, const std::string& sql) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  // A fatal assertion needs a function that returns void, and it leaves only this function; the
  // calling test goes on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // Not fatal, so that the message is freed and the database closed after a failed statement as
  // well. SQLite allocated the text, hence sqlite3_free, which accepts null.
  EXPECT_EQ(rc, SQLITE_OK) << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The INSERT statements that go with this table give their values by position, so a column added
// or moved here means changing each of them.
constexpr char kAccountTable[] =
    "CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZACTIVE INTEGER, "
    "ZPARENTACCOUNT INTEGER, ZACCOUNTDESCRIPTION VARCHAR, ZIDENTIFIER VARCHAR, ZUSERNAME VARCHAR);";

TEST_F(DiscoverTest, AccountFoldersShownByTheirNames) {
  const std::string gmail = "3B5B0C1E-7A2D-4F7B-9C1A-2D3E4F5A6B7C";
  const std::string work = "A1B2C3D4-0000-4000-8000-000000000001";
  const std::string icloud = "C0FFEE00-0000-4000-8000-000000000002";
  const std::string unknown = "FFFF0000-0000-4000-8000-000000000003";
  for (const std::string& a : {gmail, work, icloud, unknown}) {
    file("Mail/V10/" + a + "/INBOX.mbox/U/Data/Messages/1.emlx");
  }
  file("Mail/V10/" + gmail + "/[Gmail].mbox/Sent Mail.mbox/U/Data/Messages/2.emlx");
  // The Mail account of a Google account names neither itself: its parent
  // does. Identifiers may be written in either case.
  writeAccounts(
      dir_ / "Accounts/Accounts4.sqlite",
      std::string(kAccountTable) +
          "INSERT INTO ZACCOUNT VALUES (1, 1, 1, 1, NULL, 'Google', 'PARENT-1', 'ada@gmail.com');"
          "INSERT INTO ZACCOUNT VALUES (2, 1, 1, 1, 1, NULL, '" +
          gmail +
          "', NULL);"
          "INSERT INTO ZACCOUNT VALUES (3, 1, 1, 1, NULL, 'Work', 'a1b2c3d4-0000-4000-8000-000000000001', "
          "'ada@work.example');"
          "INSERT INTO ZACCOUNT VALUES (4, 1, 1, 1, NULL, 'iCloud', '" +
          icloud + "', NULL);");

  auto lib = Discover(root(), "", LocalMailboxes::Skip);
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(shown(*lib),
            (std::vector<std::string>{
                "Google (ada@gmail.com)/INBOX|" + gmail + "/INBOX.mbox/U/Data/Messages|1||",
                "Google (ada@gmail.com)/[Gmail]||0||",
                "Google (ada@gmail.com)/[Gmail]/Sent Mail|" + gmail +
                    "/[Gmail].mbox/Sent Mail.mbox/U/Data/Messages|1|sent|",
                "Work (ada@work.example)/INBOX|" + work + "/INBOX.mbox/U/Data/Messages|1||",
                "iCloud/INBOX|" + icloud + "/INBOX.mbox/U/Data/Messages|1||",
                "FFFF0000-0000-4000-8000-000000000003/INBOX|" + unknown + "/INBOX.mbox/U/Data/Messages|1||",
            }));

  // --account matches the folder's id, the account's name or its address.
  const struct {
    std::string filter;
    std::vector<std::string> accounts;
  } cases[] = {
      {"GMAIL.com", {gmail}},  {"work", {work}},        {"3b5b0c1e", {gmail}}, {"icloud", {icloud}},
      {"ffff0000", {unknown}}, {"ada@", {gmail, work}}, {"nobody", {}},
  };
  // "ada@" finds two accounts, one of them through its parent's address. "nobody" matches nothing,
  // which is an empty list and still a success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto got = Discover(root(), c.filter, LocalMailboxes::Skip);
    ASSERT_TRUE(got);
    std::vector<std::string> want = c.accounts;
    // Accounts is expected in sorted order, so the cases above may list theirs in any order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got->Accounts, want);
  }
}

// An account list that cannot be read, or not as expected, names nothing
// (the folders are shown by their own names); one a writer holds locked is
// read all the same, without waiting on it for long.
TEST_F(DiscoverTest, AccountListsThatDoNotHelp) {
  const std::string id = "3B5B0C1E-7A2D-4F7B-9C1A-2D3E4F5A6B7C";
  file("Mail/V10/" + id + "/INBOX.mbox/U/Data/Messages/1.emlx");
  const std::string db = dir_ / "Accounts/Accounts4.sqlite";
  // Returns the folder of the first mailbox, or empty text when there is none. Discover has to
  // succeed each time: a useless account list costs the name, not the mailboxes.
  auto shownAccount = [&] {
    auto lib = Discover(root(), "", LocalMailboxes::Skip);
    EXPECT_TRUE(lib);
    return lib && !lib->Mailboxes.empty() ? lib->Mailboxes[0].Folder : "";
  };
  EXPECT_EQ(shownAccount(), id + "/INBOX");  // no account list at all

  file("Accounts/Accounts4.sqlite", "not a database, though named like one");
  EXPECT_EQ(shownAccount(), id + "/INBOX");

  const struct {
    std::string sql, shown;
  } cases[] = {
      {"CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, ZNAME VARCHAR);", id + "/INBOX"},
      {"CREATE TABLE OTHER (ZIDENTIFIER VARCHAR);", id + "/INBOX"},
      // Older lists without parents or user names: what is there counts.
      {"CREATE TABLE ZACCOUNT (ZIDENTIFIER VARCHAR, ZACCOUNTDESCRIPTION VARCHAR);"
       "INSERT INTO ZACCOUNT VALUES ('" +
           id + "', 'Home');",
       "Home/INBOX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // SQLite would open the file left by the step before, where CREATE TABLE fails on text that is
    // no database or on a table that already exists.
    std::filesystem::remove(db);
    writeAccounts(db, c.sql);
    EXPECT_EQ(shownAccount(), c.shown);
  }

  std::filesystem::remove(db);
  writeAccounts(db, std::string(kAccountTable) + "INSERT INTO ZACCOUNT VALUES (1, 1, 1, 1, NULL, 'Home', '" +
                        id + "', 'me@home.example');");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  // The open transaction keeps an exclusive lock and an uncommitted change on the file while
  // Discover runs below.
  ASSERT_EQ(
      sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE ZACCOUNT SET ZACTIVE = 0;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The steady clock does not jump when the system time is set, so the limit of three seconds
  // measures real waiting.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(shownAccount(), "Home (me@home.example)/INBOX");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Reached even when the checks above fail, as they are not fatal; the lock is given up before
  // the connection is closed.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// `parents` is the path above the mailbox and `level` its own name. The same name gives different
// answers: "Sent Mail" counts below [Gmail] or [Google Mail], whatever its case, but not below
// Projects or at the top.
TEST(SentMailbox, GmailAndLocalisedNames) {
  const struct {
    std::string parents, level;
    bool sent;
  } cases[] = {
      {"", "Sent Messages", true},      {"", "Sent", true},
      {"", "Sent Items", true},         {"", "Απεσταλμένα", true},
      {"[Gmail]", "Sent Mail", true},   {"[Google Mail]", "sent mail", true},
      {"", "Sent Mail", false},  // only Gmail's own folder is named so
      {"Projects", "Sent Mail", false}, {"[Gmail]", "All Mail", false},
      {"[Gmail]", "Drafts", false},     {"", "INBOX", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parents + "/" + c.level);
    EXPECT_EQ(isSentMailbox(c.parents, c.level), c.sent);
  }
}

// Folders that cannot be listed, and mailboxes nested past the walk's
// limit, are listed with why; the rest is found as always.
TEST_F(DiscoverTest, UnreadableAndTooDeepAreListed) {
  const std::string a = "Mail/V10/ACCT/";
  file(a + "INBOX.mbox/U/Data/1/Messages/1.emlx");
  file(a + "INBOX.mbox/U/Data/2/Messages/2.emlx");
  file(a + "Locked.mbox/U/Data/Messages/3.emlx");
  file(a + "Open.mbox/U/Data/Messages/4.emlx");
  file(a + "Open.mbox/U/Data/9/Messages/5.emlx");
  file("Mail/V10/CLOSED/INBOX.mbox/U/Data/Messages/6.emlx");
  std::string deep = a + "Deep.mbox";
  // Seventeen levels below Deep, D0 to D16. The walk gives up at D15, which is listed with the
  // reason; D16 and its message do not appear at all.
  for (int i = 0; i < 17; ++i) deep += "/D" + std::to_string(i) + ".mbox";
  file(deep + "/U/Data/Messages/7.emlx");
  // The modes change only once the tree is complete, since nothing more could be created below a
  // folder with mode 0.
  for (const char* locked : {"INBOX.mbox/U/Data/2", "Locked.mbox", "Open.mbox/U/Data/9/Messages"}) {
    ASSERT_EQ(chmod((dir_ / (a + locked)).c_str(), 0), 0);
  }
  ASSERT_EQ(chmod((dir_ / "Mail/V10/CLOSED").c_str(), 0), 0);

  // A superuser can list folders of mode 0, so Discover runs through this helper and not directly.
  // What comes back is plain text, so the callback writes the mailboxes, or the error, into one
  // string.
  std::string why;
  const std::optional<std::string> got = tbdrop::testtree::WherePermissionsBind(
      {dir_.path()},
      [&] {
        auto lib = Discover(root(), "", LocalMailboxes::Skip);
        if (!lib) return lib.error().Message();
        std::string out;
        for (const std::string& l : shown(*lib)) out += l + "\n";
        return out;
      },
      &why);
  // Comes before the skip, the failure and the comparison below, so the folders can be opened
  // again, and the tree removed, however the test ends.
  for (const char* locked : {"INBOX.mbox/U/Data/2", "Locked.mbox", "Open.mbox/U/Data/9/Messages"}) {
    chmod((dir_ / (a + locked)).c_str(), 0755);
  }
  chmod((dir_ / "Mail/V10/CLOSED").c_str(), 0755);
  // No result can mean two things: where `why` begins with kNobodyCannot the test is skipped, and
  // any other reason is a failure.
  if (!got) {
    if (why.starts_with(tbdrop::testtree::kNobodyCannot)) GTEST_SKIP() << why;
    FAIL() << why;
  }
  const std::string lib = root() + "/";
  std::string deep_name = "ACCT/Deep";
  for (int i = 0; i < 16; ++i) deep_name += "/D" + std::to_string(i);
  std::string out = *got;
  // The sixteen levels between are plain mailboxes without messages.
  std::string want = "ACCT/Deep||0||\n";
  std::string level = "ACCT/Deep";
  for (int i = 0; i < 15; ++i) {
    level += "/D" + std::to_string(i);
    want += level + "||0||\n";
  }
  // A reason stands beside whatever was found: INBOX and Open still count the one message that
  // could be reached, Locked counts 0. The account that could not be listed appears as a line
  // under its own name, CLOSED, so it does not vanish silently.
  EXPECT_EQ(out, want + deep_name + "||0|||mailboxes nested deeper than 16 levels are not read\n" +
                     "ACCT/INBOX|ACCT/INBOX.mbox/U/Data/1/Messages|1|||list " + lib +
                     "ACCT/INBOX.mbox/U/Data/2: Permission denied\n"
                     "ACCT/Locked||0|||list " +
                     lib +
                     "ACCT/Locked.mbox: Permission denied\n"
                     "ACCT/Open|ACCT/Open.mbox/U/Data/Messages|1|||list " +
                     lib +
                     "ACCT/Open.mbox/U/Data/9/Messages: Permission denied\n"
                     "CLOSED||0|||list " +
                     lib + "CLOSED: Permission denied\n");
}

TEST_F(DiscoverTest, ExportsInByteOrderOfPaths) {
  file("Exports/Work.mbox/mbox");
  file("Exports/Work.mbox/table_of_contents");
  file("Exports/Work.mbox/Info.plist");
  file("Exports/Work.mbox/Sub.mbox/mbox");
  file("Exports/Inbox.mbox/mbox");
  file("Exports/mbox");              // not inside an export
  file("Exports/Loose.mbox/other");  // no mbox file
  mkdir("Exports/Odd.mbox/mbox");    // a folder named mbox
  // Opening a pipe to read waits for a writer, so a search that tried it would hang here. One pipe
  // is named like an export, the other takes the place of its mbox file; neither may be listed.
  ASSERT_EQ(mkfifo((dir_ / "Exports/Pipe.mbox").c_str(), 0600), 0);
  mkdir("Exports/Piped.mbox");
  ASSERT_EQ(mkfifo((dir_ / "Exports/Piped.mbox/mbox").c_str(), 0600), 0);

  // "Work.mbox/Sub.mbox/mbox" comes before "Work.mbox/mbox" because "S" is a smaller byte than
  // "m". Sorting without regard to case would turn them round.
  EXPECT_EQ(FindExports(dir_ / "Exports"),
            (std::vector<std::string>{"Inbox.mbox/mbox", "Work.mbox/Sub.mbox/mbox", "Work.mbox/mbox"}));
  // The starting folder may be an export itself; its own file is then plain "mbox", since paths
  // are relative to where the search began.
  EXPECT_EQ(FindExports(dir_ / "Exports/Work.mbox"), (std::vector<std::string>{"Sub.mbox/mbox", "mbox"}));
  EXPECT_TRUE(FindExports(dir_ / "Exports/Loose.mbox").empty());
}

}  // namespace
}  // namespace zc::applemail
