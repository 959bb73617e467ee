#include "applemail/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc::applemail {
namespace {

class DiscoverTest : public ::testing::Test {
 protected:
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
  std::string root() const { return dir_ / "Mail/V10"; }

  // "<folder>|<files joined with ,>|<sent>|<skipped>" per mailbox.
  static std::vector<std::string> shown(const Library& lib) {
    std::vector<std::string> out;
    for (const Mailbox& m : lib.Mailboxes) {
      std::string files;
      for (const std::string& f : m.Files) files += (files.empty() ? "" : ",") + f;
      out.push_back(m.Folder + "|" + files + "|" + (m.IsSent ? "sent" : "") + "|" +
                    (m.Skipped.empty() ? "" : "excluded"));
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

  auto none = FindLibrary(dir_ / "Nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST_F(DiscoverTest, AccountsMailboxesAndMessageFiles) {
  const std::string a = "Mail/V10/1F2E-ACCT/";
  file(a + "INBOX.mbox/Info.plist");
  file(a + "INBOX.mbox/U1/Data/1/2/Messages/12.emlx");
  file(a + "INBOX.mbox/U1/Data/9/Messages/9.partial.emlx");
  file(a + "INBOX.mbox/U1/Data/Messages/3.emlx");
  file(a + "INBOX.mbox/U1/Data/Messages/notes.txt");
  file(a + "INBOX.mbox/U1/Data/Attachments/3/2/Messages/4.emlx");  // never a message folder
  file(a + "INBOX.mbox/Work.mbox/U2/Data/Messages/5.emlx");
  file(a + "INBOX.mbox/Work.mbox/Deeper.mbox/U3/Data/Messages/6.emlx");
  file(a + "Sent Messages.mbox/U4/Data/Messages/7.emlx");
  file(a + "[Gmail].mbox/All Mail.mbox/U5/Data/Messages/8.emlx");
  // Deleted, trash and junk in several spellings, and Greek: listed, never
  // looked into.
  for (const char* x : {"Deleted Messages", "deleted items", "TRASH", "Junk Email", "[Gmail].mbox/Spam",
                        "Κάδος απορριμμάτων"}) {
    file(a + x + ".mbox/U/Data/Messages/1.emlx");
  }
  file(a + "Notes.mbox", "a file, not a mailbox");
  file("Mail/V10/MailData/Envelope Index.mbox/U/Data/Messages/1.emlx");
  file("Mail/V10/Mailboxes/Local.mbox/U/Data/Messages/1.emlx");
  file("Mail/V10/0000-EMPTY/Info.plist");
  // A link back up the tree is never followed.
  ASSERT_EQ(symlink("..", (dir_ / (a + "INBOX.mbox/U1/Data/loop")).c_str()), 0);
  ASSERT_EQ(symlink("../../Sent Messages.mbox", (dir_ / (a + "Linked.mbox")).c_str()), 0);

  auto lib = Discover(root(), "", false);
  ASSERT_TRUE(lib) << lib.error().Message();
  EXPECT_EQ(lib->Accounts, std::vector<std::string>{"1F2E-ACCT"});
  const std::string in = "1F2E-ACCT/INBOX.mbox/";
  EXPECT_EQ(shown(*lib),
            (std::vector<std::string>{
                "1F2E-ACCT/Deleted Messages|||excluded",
                "1F2E-ACCT/INBOX|" + in + "U1/Data/1/2/Messages/12.emlx," + in +
                    "U1/Data/9/Messages/9.partial.emlx," + in + "U1/Data/Messages/3.emlx||",
                "1F2E-ACCT/INBOX/Work|" + in + "Work.mbox/U2/Data/Messages/5.emlx||",
                "1F2E-ACCT/INBOX/Work/Deeper|" + in + "Work.mbox/Deeper.mbox/U3/Data/Messages/6.emlx||",
                "1F2E-ACCT/Junk Email|||excluded",
                "1F2E-ACCT/Sent Messages|1F2E-ACCT/Sent Messages.mbox/U4/Data/Messages/7.emlx|sent|",
                "1F2E-ACCT/TRASH|||excluded",
                "1F2E-ACCT/[Gmail]|||",
                "1F2E-ACCT/[Gmail]/All Mail|1F2E-ACCT/[Gmail].mbox/All Mail.mbox/U5/Data/Messages/8.emlx||",
                "1F2E-ACCT/[Gmail]/Spam|||excluded",
                "1F2E-ACCT/deleted items|||excluded",
                "1F2E-ACCT/Κάδος απορριμμάτων|||excluded",
            }));

  auto local = Discover(root(), "nomatch", true);
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Accounts.empty());
  EXPECT_EQ(shown(*local),
            std::vector<std::string>{"On My Mac/Local|Mailboxes/Local.mbox/U/Data/Messages/1.emlx||"});

  auto filtered = Discover(root(), "2e-ac", false);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->Accounts, std::vector<std::string>{"1F2E-ACCT"});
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
  ASSERT_EQ(mkfifo((dir_ / "Exports/Pipe.mbox").c_str(), 0600), 0);
  mkdir("Exports/Piped.mbox");
  ASSERT_EQ(mkfifo((dir_ / "Exports/Piped.mbox/mbox").c_str(), 0600), 0);

  EXPECT_EQ(FindExports(dir_ / "Exports"),
            (std::vector<std::string>{"Inbox.mbox/mbox", "Work.mbox/Sub.mbox/mbox", "Work.mbox/mbox"}));
  EXPECT_EQ(FindExports(dir_ / "Exports/Work.mbox"), (std::vector<std::string>{"Sub.mbox/mbox", "mbox"}));
  EXPECT_TRUE(FindExports(dir_ / "Exports/Loose.mbox").empty());
}

}  // namespace
}  // namespace zc::applemail
