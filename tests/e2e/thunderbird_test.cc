/*
 * Runs the real binary's drop-thunderbird command on profile trees built under a temporary home,
 * and compares its printed lines, exit status and store rows with what those trees must give. Most
 * tests write their mailboxes with small helpers, run the command through the fixture and then
 * query the store at its default place below that home. Several run it twice, because the second
 * run shows what the first remembered or left behind. A second fixture builds on the first and
 * starts from a copied tree with three profiles, one of them outside the usual folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/collect_test.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;

// Relative to the home folder. Apart from one failure case no test passes --db, so finding the
// store here also proves the default path.
constexpr std::string_view kDefaultDB = "Library/Application Support/Zelvar/orvel.db";

// Numbers run from `first` on: messages(4, 2) gives notes 4 and 5. The number is part of the
// Message-ID, so calls in one test need ranges that do not overlap if all their mails are to count
// as new.
std::string messages(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out += "From - Thu Mar 13 09:12:44 2025\nFrom: Sender <sender@example.org>\nSubject: note " + n +
           "\nMessage-ID: <n" + n + "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody\n\n";
  }
  return out;
}

class ThunderbirdTest : public ::testing::Test {
 protected:
  // HOME is set last and so wins over any value in `env`; a test cannot reach a real Thunderbird
  // profile by mistake.
  CliResult tb(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "drop-thunderbird");
    env["HOME"] = home_.path();
    return testutil::Run(ZC_BINARY, args, env);
  }
  // Only builds the path. The profile comes into being when something is written below it.
  std::string profile(const std::string& name) { return home_ / ("Library/Thunderbird/Profiles/" + name); }
  // Makes the parent folders too and returns the path, so that a test can later change the file's
  // age or permissions.
  std::string write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testutil::WriteFile(path, content);
    return path;
  }
  std::string db() const { return home_ / kDefaultDB; }

  testutil::TempDir home_;
};

TEST_F(ThunderbirdTest, ListNeedsNoSelfAndCreatesNoStore) {
  const std::string srv = profile("x1.default") + "/ImapMail/imap.example.org/";
  // 5 + 2,499,995 bytes make exactly 2,500,000, shown as 2.5 MB. Counted in units of 1024 * 1024
  // it would be 2.4.
  write(srv + "Inbox", "From " + std::string(2'500'000 - 5, 'x'));
  // The 40 files in "cur" are what the listing counts, while "new" below is made and left empty.
  for (int i = 0; i < 40; ++i) write(srv + "Sent/cur/" + std::to_string(i), "Subject: s\n\nb\n");
  std::filesystem::create_directories(srv + "Sent/new");
  write(srv + "Trash", "From x\n");

  CliResult r = tb({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A folder that is left out still gets its line, with the reason, so the user can see that it
  // was noticed.
  EXPECT_EQ(r.out, "profile " + profile("x1.default") +
                       "\n"
                       "  mbox     imap.example.org/Inbox (2.5 MB)\n"
                       "  maildir  imap.example.org/Sent (40 files)  [sent-class]\n"
                       "  excluded imap.example.org/Trash — deleted/junk-class folder — never collected\n");
  EXPECT_FALSE(testutil::Exists(db()));
  // Not even the parent folder may appear: listing leaves no trace in the home.
  EXPECT_FALSE(testutil::Exists(home_ / "Library/Application Support"));
}

TEST_F(ThunderbirdTest, CollectsTwoProfilesInOneRun) {
  write(profile("a.default") + "/ImapMail/imap.example.org/INBOX", messages(1, 3));
  write(profile("b.work") + "/ImapMail/outlook.office365.com/INBOX", messages(4, 2));
  // Holds one message, so the 5 new ones expected below also prove that it was not read.
  write(profile("b.work") + "/ImapMail/outlook.office365.com/Junk E-mail", messages(9, 1));

  // Spaces and capitals are there on purpose. The addresses must be stored trimmed and in lower
  // case, and the first one gives the source its id.
  CliResult r = tb({"--kind", "outlook", "--self", " Me@Example.COM , other@example.org"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "✓ imap.example.org/INBOX                   +3 messages\n"
      "✓ outlook.office365.com/INBOX              +2 messages\n"
      "· outlook.office365.com/Junk E-mail        excluded (deleted/junk-class folder — never collected)\n"
      "thunderbird bridge → " +
          db() +
          "\n"
          "  source:   thunderbird:me@example.com\n"
          "  messages: 5 new, 0 duplicate, 0 skipped\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      testutil::StoreQuery(db()).Lines(
          "SELECT source_id, kind, channel, display_name, self_addrs FROM sources"),
      std::vector<std::string>{
          R"(thunderbird:me@example.com|outlook|local-store|Thunderbird bridge|["me@example.com","other@example.org"])"});
  // One run covers both profiles, with their paths joined by a semicolon in the reference.
  EXPECT_EQ(testutil::StoreQuery(db()).Lines(
                "SELECT input_ref, status, error, messages_new, messages_dup FROM collect_runs"),
            std::vector<std::string>{"thunderbird:" + profile("a.default") + ";" + profile("b.work") +
                                     "|ok|NULL|5|0"});

  // Nothing changed: nothing new, every store line says +0, and no folder
  // is read again.
  CliResult again = tb({"--self", "me@example.com", "--kind", "outlook"});
  ASSERT_EQ(again.status, 0) << again.err;
  // A store without news still gets its line with +0. It must not vanish from the output.
  EXPECT_NE(again.out.find("✓ imap.example.org/INBOX                   +0 messages\n"), std::string::npos);
  EXPECT_NE(again.out.find("✓ outlook.office365.com/INBOX              +0 messages\n"), std::string::npos);
  EXPECT_NE(again.out.find("  messages: 0 new, 0 duplicate, 0 skipped\n"), std::string::npos);
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"5"});
}

TEST_F(ThunderbirdTest, FailuresAndTheirStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string none = "zelvar-collect: no Thunderbird profile with mail stores found";
  // These run before any profile is written. The unknown flag gives status 2 even so, which means
  // that flags are checked before profiles are looked for.
  const std::vector<Case> before = {
      {"no profile at all", {"--self", "me@example.com"}, 1, none + " — run `zelvar-collect doctor`\n"},
      {"unknown flag", {"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    CliResult r = tb(c.args);
    EXPECT_EQ(r.status, c.status);
    // Compares only the beginning, since more text such as the usage may follow. If the output is
    // shorter than expected, substr gives what there is and the comparison fails with a readable
    // message.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }

  // From here on there is a profile with mail, so the cases below get past the first error and
  // reach their own.
  write(profile("p") + "/ImapMail/imap.example.org/INBOX", messages(1, 1));
  // The only server is imap.example.org, so the filter "office365" leaves nothing. In the last
  // case the path given as the store is a folder.
  const std::vector<Case> cases = {
      {"server filter matches nothing",
       {"--server", "office365", "--self", "me@example.com"},
       1,
       none + " matching --server office365 — run `zelvar-collect doctor`\n"},
      {"neither --source nor --self",
       {},
       1,
       "zelvar-collect: pass --source, or --self so the source id can be derived\n"},
      {"store cannot be opened",
       {"--self", "me@example.com", "--db", home_.path()},
       1,
       "zelvar-collect: " + home_.path() + " is not a Zelvar store\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = tb(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  // None of the failures above may leave a store at the default place.
  EXPECT_FALSE(testutil::Exists(db()));
}

TEST_F(ThunderbirdTest, OnlyExcludedStoresMakeAnOkRun) {
  // Both folders belong to the excluded class. The profile still counts as one with mail stores,
  // so the command succeeds and records a run with 0 messages where it could have reported that no
  // profile was found.
  write(profile("p") + "/ImapMail/imap.example.org/Trash", messages(1, 1));
  write(profile("p") + "/ImapMail/imap.example.org/Spam", messages(2, 1));
  // Both ways of naming the source are given; the explicit --source must win over the id derived
  // from --self.
  CliResult r = tb({"--source", "tb:custom", "--self", "me@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The space after the name makes sure that the whole folder name was matched.
  EXPECT_NE(r.out.find("· imap.example.org/Spam "), std::string::npos);
  EXPECT_NE(r.out.find("  source:   tb:custom\n  messages: 0 new, 0 duplicate, 0 skipped\n"),
            std::string::npos);
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT source_id, status, messages_new FROM collect_runs"),
            std::vector<std::string>{"tb:custom|ok|0"});
}

TEST_F(ThunderbirdTest, AFolderNamedLikeAnArchiveIsCollectedAsMbox) {
  // The content is plain mbox. Were the folder handled by its suffix, it would be opened as an
  // archive and its message lost.
  write(profile("p") + "/ImapMail/imap.example.org/Backup.zip", messages(1, 1));
  write(profile("p") + "/ImapMail/imap.example.org/INBOX", messages(2, 2));
  // A local folder is only read when asked for.
  write(profile("p") + "/Mail/Local Folders/Kept", messages(7, 1));
  CliResult r = tb({"--self", "me@example.com", "--include-local"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Position 0 requires this to be the first line of the output.
  EXPECT_EQ(r.out.rfind("✓ imap.example.org/Backup.zip              +1 messages\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n✓ Local Folders/Kept                       +1 messages\n"), std::string::npos);
  // 1 from Backup.zip, 2 from INBOX and 1 from the local folder.
  EXPECT_NE(r.out.find("  messages: 4 new, 0 duplicate, 0 skipped\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT status FROM collect_runs"),
            std::vector<std::string>{"ok"});
}

TEST_F(ThunderbirdTest, AFolderWrittenMomentsAgoKeepsItsLastMessageForTheNextRun) {
  const std::string srv = profile("p") + "/ImapMail/imap.example.org/";
  // All three messages are complete, but the file has only just been written, so the last one
  // cannot yet be told from one that is still growing.
  const std::string inbox = write(srv + "INBOX", messages(1, 3));
  const std::string old_file = write(srv + "Sent/cur/1", "Subject: older\nMessage-ID: <o@x>\n\nb\n");
  write(srv + "Sent/cur/2", "Subject: newer\nMessage-ID: <w@x>\n\nb\n");
  std::filesystem::create_directories(srv + "Sent/new");
  // Only this file is aged past the quiet period of 10 set below. Its neighbour in the same folder
  // stays fresh, so one is taken and the other waits.
  testutil::Age(old_file, 60);
  const std::map<std::string, std::string> quiet = {{testutil::kQuietEnv, "10"}};

  CliResult r = tb({"--self", "me@example.com"}, quiet);
  ASSERT_EQ(r.status, 0) << r.err;
  // In an mbox only the last message can be unfinished, so 2 of 3 are taken. In a maildir each
  // file is judged for itself, so 1 of 2 is taken.
  EXPECT_EQ(r.out.substr(0, r.out.find("thunderbird bridge")),
            "✓ imap.example.org/INBOX                   +2 messages; last message left for the next run (the "
            "folder is still being written)\n"
            "✓ imap.example.org/Sent                    +1 messages; 1 message left for the next run (still "
            "being written)\n");
  // The sent folder is read first, so its note is the run's.
  EXPECT_NE(r.out.find("  note:     imap.example.org/Sent: 1 message left for the next run (still being "
                       "written) (run recorded as partial)\n"),
            std::string::npos)
      << r.out;
  // Neither "note 3" nor "newer" may be stored yet, not even in part.
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"note 1", "note 2", "older"}));
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT status FROM collect_runs"),
            std::vector<std::string>{"partial"});

  // Left alone long enough, the rest comes in with the next run.
  testutil::Age(inbox, 60);
  testutil::Age(srv + "Sent/cur/2", 60);
  CliResult again = tb({"--self", "me@example.com"}, quiet);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("✓ imap.example.org/INBOX                   +1 messages\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("✓ imap.example.org/Sent                    +1 messages\n"), std::string::npos);
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT status FROM collect_runs ORDER BY run_id"),
            (std::vector<std::string>{"partial", "ok"}));
  // The 3 mails of the inbox and the 2 sent ones, each stored once although both folders were read
  // twice.
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"5"});
}

TEST_F(ThunderbirdTest, AFolderGrowingWhileItIsReadKeepsItsLastMessageForTheNextRun) {
  // Enough messages to keep the run busy while the writer below adds line after line.
  constexpr int kCount = 3000;
  const std::string inbox =
      write(profile("p") + "/ImapMail/imap.example.org/INBOX", e2e::generatedMbox(kCount));
  // Thunderbird appending the rest of the last message while the run reads
  // the folder: without a quiet period, only the change itself gives it
  // away.
  std::atomic<bool> stop{false};
  // Appends in small pieces and flushes each, so that the file grows on disk during the run and
  // the text does not sit in a buffer. An ASSERT inside the lambda leaves only the lambda, not the
  // test.
  std::thread writer([&] {
    std::FILE* f = std::fopen(inbox.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    while (!stop) {
      std::fputs("more text of the last message\n", f);
      std::fflush(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Written after `stop` was set, that is after the first run has ended. That run cannot have
    // seen these words, which makes them the mark of a complete last message.
    std::fputs("final words\n", f);
    std::fclose(f);
  });
  CliResult r = tb({"--self", "me@example.com"});
  // The writer is stopped and joined before the first ASSERT. Leaving the test with the thread
  // still joinable would end the whole program through std::terminate.
  stop = true;
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  // 2999 of the 3000 messages: all but the one being written to.
  EXPECT_NE(r.out.find("+" + std::to_string(kCount - 1) + " messages; last message left for the next run"),
            std::string::npos)
      << r.out;

  CliResult again = tb({"--self", "me@example.com"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("✓ imap.example.org/INBOX                   +1 messages\n"), std::string::npos)
      << again.out;
  const std::string last =
      "SELECT body_text FROM messages WHERE subject = 'mail " + std::to_string(kCount) + "'";
  const std::vector<std::string> body = testutil::StoreQuery(db()).Lines(last);
  // Exactly one row, and one with the final words. A first run that had stored the half-written
  // message would show up here as a shorter text or a second row.
  ASSERT_EQ(body.size(), 1u);
  EXPECT_NE(body[0].find("final words"), std::string::npos);
}

// Gives the whole tree at `root` to user `uid` (links themselves, not
// their targets).
void chownTree(const std::string& root, uid_t uid, gid_t gid) {
  // The iterator does not visit the root itself, so the root is changed first. Links to folders
  // are not followed by default, so the walk stays inside the tree.
  ASSERT_EQ(lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

TEST_F(ThunderbirdTest, UnreadableFoldersAreReportedAndTheRestIsCollected) {
  const std::string srv = profile("p") + "/ImapMail/imap.example.org/";
  write(srv + "INBOX", messages(1, 2));
  // Three kinds of trouble are prepared: a mailbox file that cannot be opened, a folder of
  // subfolders that cannot be listed, and a maildir of which only one half can be read.
  const std::string locked = write(srv + "Locked", messages(3, 1));
  write(srv + "Closed.sbd/Inner", messages(4, 1));
  write(srv + "Box/cur/1", "Subject: in the box\nMessage-ID: <box1@example.org>\n\nb\n");
  write(srv + "Box/new/2", "Subject: not seen\nMessage-ID: <box2@example.org>\n\nb\n");

  // Permissions do not bind the super-user: as root (CI), the collector
  // runs as another user, who owns the tree.
  std::vector<std::string> args = {"drop-thunderbird", "--self", "me@example.com"};
  std::string binary = ZC_BINARY;
  if (geteuid() == 0) {
    // The build folder may sit where that user cannot go (a clone under
    // /root): then this cannot be shown here.
    CliResult probe =
        testutil::Run("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZC_BINARY, "version"}, {});
    if (probe.status != 0) GTEST_SKIP() << "user nobody cannot run " << ZC_BINARY << ": " << probe.err;
    // Done while everything can still be reached and before the permissions are taken away. The
    // other user must own the tree, both to write the store and so that mode 0 is what stops it.
    chownTree(home_.path(), 65534, 65534);
    // Puts setpriv's options and the real binary in front, so the command becomes setpriv, its
    // options, "--", the binary and then drop-thunderbird with its flags.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZC_BINARY});
    binary = "/usr/bin/setpriv";
  }
  for (const std::string& p : {locked, srv + "Closed.sbd", srv + "Box/new"}) {
    ASSERT_EQ(chmod(p.c_str(), 0), 0) << p;
  }
  CliResult r = testutil::Run(binary, args, {{"HOME", home_.path()}});
  // The folders are opened again before any check can end the test, because the temporary folder
  // could not be emptied otherwise. The locked file needs nothing: deleting it takes rights on its
  // folder, not on the file.
  for (const std::string& p : {srv + "Closed.sbd", srv + "Box/new"}) chmod(p.c_str(), 0755);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string box_new = "list " + srv + "Box/new: Permission denied";
  // The box is marked as failed and still brings in the message from "cur". One unreadable part
  // costs neither the rest of its folder nor the folders after it.
  EXPECT_EQ(r.out.substr(0, r.out.find("thunderbird bridge")),
            "✗ imap.example.org/Box                     cannot read: " + box_new +
                "; +1 messages\n"
                "✗ imap.example.org/Closed                  cannot read: list " +
                srv +
                "Closed.sbd: Permission denied\n"
                "✓ imap.example.org/INBOX                   +2 messages\n"
                "✗ imap.example.org/Locked                  cannot read: open " +
                locked + ": Permission denied\n");
  // 1 from the box and 2 from the inbox. Several folders failed, but the note names only the box,
  // the first in the output.
  EXPECT_NE(r.out.find(
                "  messages: 3 new, 0 duplicate, 0 skipped\n  note:     imap.example.org/Box: cannot read: " +
                box_new + " (run recorded as partial)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT status FROM collect_runs"),
            std::vector<std::string>{"partial"});
}

// Profiles as Thunderbird lays them out on a Mac (tests/fixtures/thunderbird-mac),
// copied into a fresh home with a profiles.ini that lists all three. The
// message counts come from the fixture's counts.txt, read with Python's mailbox.
class MacProfilesTest : public ThunderbirdTest {
 protected:
  // Replaces the base fixture's empty home with a full one. The ini file is written after the copy
  // because it needs the absolute path of this run's temporary folder.
  void SetUp() override {
    std::filesystem::copy(testutil::Fixture("thunderbird-mac/home"), home_.path(),
                          std::filesystem::copy_options::recursive);
    write(home_ / "Library/Thunderbird/profiles.ini",
          "[Install308046B0AF4A39CB]\nDefault=Profiles/9jrkmb69.default-release\nLocked=1\n\n"
          "[Profile2]\nName=away\nIsRelative=0\nPath=" +
              away() +
              "\n\n"
              "[Profile1]\nName=default\nIsRelative=1\nPath=Profiles/5bd7jhog.default\nDefault=1\n\n"
              "[Profile0]\nName=default-release\nIsRelative=1\nPath=Profiles/9jrkmb69.default-release\n\n"
              "[General]\nStartWithLastProfile=1\nVersion=2\n");
  }
  // Lies outside Thunderbird's own folder and has a space in its name, so it is the absolute path
  // in profiles.ini that leads to it.
  std::string away() const { return home_ / "Documents/Mail Profile"; }
};

TEST_F(MacProfilesTest, ListShowsEveryAccountAndWhatIsLeftOut) {
  CliResult r = tb({"--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The profiles do not come in the order of the ini file, which names the one in Documents first.
  // Two stores share the label "Sync Issues" and each gets its line. A folder called nstmp is
  // excluded on one server and listed as ordinary mail on another, so the name alone does not
  // decide.
  EXPECT_EQ(
      r.out,
      "profile " + profile("5bd7jhog.default") +
          "\n"
          "  mbox     imap.example.org/INBOX (0.0 MB)\n"
          "profile " +
          profile("9jrkmb69.default-release") +
          "\n"
          "  maildir  imap.example.org/INBOX (3 files)\n"
          "  maildir  imap.example.org/Sent (2 files)  [sent-class]\n"
          "  excluded outlook.office365.com/Deleted Items — deleted/junk-class folder — never collected\n"
          "  mbox     outlook.office365.com/Inbox (0.0 MB)\n"
          "  mbox     outlook.office365.com/Sent Items (0.0 MB)  [sent-class]\n"
          "  excluded outlook.office365.com/Sync Issues — Outlook's sync-conflict copies — never collected\n"
          "  excluded outlook.office365.com/Sync Issues — Outlook's sync-conflict copies — never collected\n"
          "  excluded outlook.office365.com/nstmp — nstmp left-over of a failed compaction (deleted mail) — "
          "never collected\n"
          "  excluded outlook.office365.com/nstmp-1 — nstmp left-over of a failed compaction (deleted mail) "
          "— "
          "never collected\n"
          "  mbox     pop.example.net/Inbox (0.0 MB)\n"
          "  mbox     pop.example.net/nstmp (0.0 MB)\n"
          "profile " +
          away() +
          "\n"
          "  mbox     mail.example.com/INBOX (0.0 MB)\n");

  // The server filter looks at the accounts' host names.
  r = tb({"--list", "--server", "office365"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A profile without a matching account disappears as a whole, its heading included.
  EXPECT_EQ(r.out.find("profile " + profile("5bd7jhog.default")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  mbox     outlook.office365.com/Inbox (0.0 MB)\n"), std::string::npos) << r.out;
  // The second profile stays because of its Office account, but its other server must not be
  // listed with it.
  EXPECT_EQ(r.out.find("imap.example.org"), std::string::npos) << r.out;
}

TEST_F(MacProfilesTest, CollectsEveryAccountButNeverDeletedMail) {
  CliResult r = tb({"--self", "ana@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string excluded_sync = "excluded (Outlook's sync-conflict copies — never collected)\n";
  const std::string excluded_nstmp =
      "excluded (nstmp left-over of a failed compaction (deleted mail) — never collected)\n";
  // The counts add up to the 15 of the last line: 2 + 3 + 2 + 3 + 1 + 2 + 1 + 1. The two INBOX
  // lines with the same label belong to different profiles.
  EXPECT_EQ(r.out,
            "✓ imap.example.org/INBOX                   +2 messages\n"
            "✓ imap.example.org/INBOX                   +3 messages\n"
            "✓ imap.example.org/Sent                    +2 messages\n"
            "· outlook.office365.com/Deleted Items      excluded (deleted/junk-class folder — never "
            "collected)\n"
            "✓ outlook.office365.com/Inbox              +3 messages\n"
            "✓ outlook.office365.com/Sent Items         +1 messages\n"
            "· outlook.office365.com/Sync Issues        " +
                excluded_sync + "· outlook.office365.com/Sync Issues        " + excluded_sync +
                "· outlook.office365.com/nstmp              " + excluded_nstmp +
                "· outlook.office365.com/nstmp-1            " + excluded_nstmp +
                "✓ pop.example.net/Inbox                    +2 messages\n"
                "✓ pop.example.net/nstmp                    +1 messages\n"
                "✓ mail.example.com/INBOX                   +1 messages\n"
                "thunderbird bridge → " +
                db() +
                "\n"
                "  source:   thunderbird:ana@example.com\n"
                "  messages: 15 new, 0 duplicate, 0 skipped\n");
  EXPECT_EQ(testutil::StoreQuery(db()).Lines("SELECT input_ref, status FROM collect_runs"),
            std::vector<std::string>{"thunderbird:" + profile("5bd7jhog.default") + ";" +
                                     profile("9jrkmb69.default-release") + ";" + away() + "|ok"});
  // Looks for the left-out mail by its content. The output above could claim a folder was excluded
  // while its messages were stored all the same.
  EXPECT_EQ(testutil::StoreQuery(db()).Lines(
                "SELECT COUNT(*) FROM messages WHERE body_text LIKE '%deleted secret%' OR subject IN "
                "('sync issue', 'sync conflict', 'ews deleted', 'feed item', 'local draft')"),
            std::vector<std::string>{"0"});
  // Sent folders are the user's own voice, whoever is named as the sender.
  EXPECT_EQ(testutil::StoreQuery(db()).Lines(
                "SELECT subject FROM messages WHERE direction = 'out' ORDER BY subject"),
            (std::vector<std::string>{"ews sent", "imap sent one", "imap sent two"}));
  // A maildir message is referenced by its file's hash and name.
  const std::string cur = profile("9jrkmb69.default-release") + "/ImapMail/imap.example.org/INBOX/cur";
  // The names are read from the folder, so the expected references follow whatever files the
  // fixture holds.
  std::vector<std::string> want_refs;
  for (const auto& e : std::filesystem::directory_iterator(cur)) {
    want_refs.push_back("#maildir:" + e.path().filename().string());
  }
  // A directory iterator promises no order. Sorting the strings by their bytes gives the same
  // order as SQLite's default comparison in the query.
  std::sort(want_refs.begin(), want_refs.end());
  // SQLite counts characters from 1 and the hash takes 64 hex digits, so position 65 is where
  // "#maildir:" begins. Asking for incoming mail keeps the messages of the Sent maildir out.
  EXPECT_EQ(testutil::StoreQuery(db()).Lines(
                "SELECT substr(raw_ref, 65) FROM messages WHERE subject LIKE 'imap %' AND direction = "
                "'in' ORDER BY 1"),
            want_refs);
}

TEST_F(MacProfilesTest, DoctorCountsTheMaildirAndMailAccounts) {
  CliResult r = testutil::Run(ZC_BINARY, {"doctor"},
                              {{"HOME", home_.path()},
                               {"PATH", std::string(ZC_FIXTURES) + "/../e2e/fakebin:/usr/bin:/bin"},
                               {"ZELVAR_TEST_APPLICATIONS_DIR", home_ / "no-apps"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The 6 are the stores listed for this profile without "excluded": two maildirs, two Outlook
  // folders and two on the POP server. The 2 are Sent and Sent Items.
  EXPECT_NE(r.out.find("  ✓ profile 9jrkmb69.default-release\n"
                       "      server imap.example.org\n"
                       "      server outlook.office365.com\n"
                       "      server pop.example.net\n"
                       "      stores: 6 ingestible (0.0 MB) incl. 2 Sent-class\n"),
            std::string::npos)
      << r.out;
  // The profile is shown by the name of its folder and not by the name "away" that profiles.ini
  // gives it.
  EXPECT_NE(r.out.find("  ✓ profile Mail Profile\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zc
