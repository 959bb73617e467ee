#include "tbdrop/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tbdrop/tree.h"
#include "testutil/testutil.h"

namespace zc::tbdrop {
namespace {

using testing::Tree;

constexpr std::string_view kMbox = "From - Thu Mar 13 09:12:44 2025\nSubject: x\n\nbody\n";
constexpr std::string_view kSrv = "ImapMail/imap.example.org";

// What a test compares of one store.
struct Want {
  std::string folder, kind;
  int64_t bytes = 0;
  bool sent = false;
  int64_t msgs = 0;
};

void expectStores(const std::vector<MailStore>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].folder);
    EXPECT_EQ(got[i].Folder, want[i].folder);
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].Bytes, want[i].bytes);
    EXPECT_EQ(got[i].IsSent, want[i].sent);
    EXPECT_EQ(got[i].Msgs, want[i].msgs);
    EXPECT_EQ(got[i].Skipped, want[i].kind == "excluded" ? std::string(kExcludedReason) : "");
  }
}

std::vector<Profile> discover(const Tree& t, const std::string& filter = "", bool local = false) {
  return DiscoverIn({t.profiles()}, filter, local);
}

// Sets HOME for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(const std::string& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(FolderClassTest, SentAndDeletedJunkNames) {
  struct Case {
    std::string_view name;
    bool sent, excluded;
  };
  const Case cases[] = {
      {"Sent", true, false},
      {"sent items", true, false},
      {"Sent Item", true, false},
      {"SENT MESSAGES", true, false},
      {"Outbox", true, false},
      {"Sent-1", true, false},
      {"Απεσταλμένα", true, false},
      {"ΑΠΕΣΤΑΛΜΈΝΑ", true, false},
      {"Εξερχόμενα-12", true, false},
      {"Sent Message", false, false},
      {"Sent Mail", false, false},
      {"Sent-", false, false},
      {"My Sent", false, false},
      {"Trash", false, true},
      {"Deleted Items", false, true},
      {"deleted messages", false, true},
      {"Deleted", false, true},
      {"Junk", false, true},
      {"Junk E-mail", false, true},
      {"Junk Email", false, true},
      {"SPAM", false, true},
      {"Bin", false, true},
      {"Bulk Mail", false, true},
      {"Trash-2", false, true},
      {"Κάδος απορριμμάτων", false, true},
      {"Κάδος", false, true},
      {"Διαγραμμένα", false, true},
      {"Ανεπιθύμητα", false, true},
      {"Deleted Item", false, false},
      {"Trashcan", false, false},
      {"Binary", false, false},
      {"INBOX", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSentClass(c.name), c.sent);
    EXPECT_EQ(isExcludedClass(c.name), c.excluded);
  }
}

TEST(IsMboxTest, FirstFiveBytes) {
  testutil::TempDir d;
  struct Case {
    std::string_view content;
    bool want;
  };
  const Case cases[] = {
      {"From ", true},
      {"From x@y Thu Mar 13 09:12:44 2025\n", true},
      {"From", false},
      {"from x\n", false},
      {"\xEF\xBB\xBF"
       "From x\n",
       false},
      {"Subject: no envelope\n", false},
      {"", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string p = d / ("f" + std::to_string(i++));
    testutil::WriteFile(p, c.content);
    EXPECT_EQ(isMbox(p), c.want);
  }
  EXPECT_FALSE(isMbox(d / "missing"));
  EXPECT_FALSE(isMbox(d.path()));
}

TEST(IsMaildirTest, NeedsCurAndNew) {
  Tree t;
  t.dir("a/cur");
  t.dir("a/new");
  t.dir("b/cur");
  t.file("c/cur", "");
  t.dir("c/new");
  EXPECT_TRUE(isMaildir(t.path("a")));
  EXPECT_FALSE(isMaildir(t.path("b")));
  EXPECT_FALSE(isMaildir(t.path("c")));
  EXPECT_FALSE(isMaildir(t.path("missing")));
}

TEST(DiscoverTest, ServerTreeInOrderWithClassesAndKinds) {
  Tree t;
  const std::string srv = "Library/Thunderbird/Profiles/ab12.default/" + std::string(kSrv);
  t.file(srv + "/INBOX", kMbox);
  t.file(srv + "/INBOX.msf", "From index that is never read");
  t.file(srv + "/INBOX.sbd/Projects", kMbox);
  t.file(srv + "/INBOX.sbd/Projects.msf", "");
  t.file(srv + "/popstate.dat", "From a dat file");
  t.file(srv + "/filters.JSON", "From a json file");
  t.file(srv + "/Empty", "");
  t.file(srv + "/Notes", "Not an mbox at all\n");
  t.file(srv + "/notes.txt", kMbox);
  t.file(srv + "/Backup.zip", kMbox);
  t.maildir(srv + "/Sent", 3, 2);
  t.maildir(srv + "/Archive.sbd/2023", 1, 0);
  t.dir(srv + "/Half/cur");  // no "new": neither a store nor descended into
  t.file(srv + "/Half/cur/x", kMbox);
  t.file(srv + "/Trash", kMbox);
  t.file(srv + "/Trash.sbd/Old", kMbox);
  t.maildir(srv + "/Junk E-mail", 2, 0);
  t.file(srv + "/Sent Messages", kMbox);

  const std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Dir, t.profiles() + "/ab12.default");
  EXPECT_EQ(got[0].Servers, std::vector<std::string>{"imap.example.org"});
  const int64_t n = static_cast<int64_t>(kMbox.size());
  const std::string s = "imap.example.org";
  expectStores(got[0].Stores, {
                                  {s + "/Archive/2023", "maildir", 0, false, 1},
                                  {s + "/Backup.zip", "mbox", n, false, 0},
                                  {s + "/INBOX", "mbox", n, false, 0},
                                  {s + "/INBOX/Projects", "mbox", n, false, 0},
                                  {s + "/Junk E-mail", "excluded"},
                                  {s + "/Sent", "maildir", 0, true, 5},
                                  {s + "/Sent Messages", "mbox", n, true, 0},
                                  {s + "/Trash", "excluded"},
                                  {s + "/Trash", "excluded"},
                                  {s + "/notes.txt", "mbox", n, false, 0},
                              });
  EXPECT_EQ(got[0].Stores[2].Path, t.path(srv + "/INBOX"));
  EXPECT_EQ(got[0].Stores[5].Path, t.path(srv + "/Sent"));
  EXPECT_EQ(got[0].Stores[7].Path, t.path(srv + "/Trash"));
  EXPECT_EQ(got[0].Stores[8].Path, t.path(srv + "/Trash.sbd"));
}

TEST(DiscoverTest, ServerFilterIsCaseBlindSubstring) {
  Tree t;
  const std::string p = "Library/Thunderbird/Profiles/p/ImapMail/";
  t.file(p + "outlook.office365.com/INBOX", kMbox);
  t.file(p + "Outlook.Office365.com/INBOX", kMbox);
  t.file(p + "imap.example.org/INBOX", kMbox);
  t.file(p + "OFFICE365.txt", kMbox);  // a file, not a server

  std::vector<Profile> got = discover(t, "OFFICE365");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Servers, (std::vector<std::string>{"Outlook.Office365.com", "outlook.office365.com"}));
  expectStores(got[0].Stores, {{"Outlook.Office365.com/INBOX", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"outlook.office365.com/INBOX", "mbox", static_cast<int64_t>(kMbox.size())}});

  EXPECT_TRUE(discover(t, "gmail").empty());
  EXPECT_EQ(discover(t).at(0).Servers.size(), 3u);
}

TEST(DiscoverTest, WhichProfilesAreKept) {
  Tree t;
  const std::string root = "Library/Thunderbird/Profiles/";
  t.dir(root + "a-empty/ImapMail/imap.example.org");  // a server without stores: kept
  t.file(root + "b-nothing/prefs.js", "");            // no ImapMail: dropped
  t.file(root + "c-file", "a profile folder that is a file");
  t.file(root + "d-imapfile/ImapMail", "ImapMail is a file");
  t.file(root + "e-local/Mail/Local Folders/Inbox", kMbox);
  t.file(root + "e-local/Mail/Local Folders/Trash", kMbox);
  t.file(root + "e-local/ImapMail/imap.example.org/INBOX", kMbox);

  std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Dir, t.profiles() + "/a-empty");
  EXPECT_EQ(got[0].Servers, std::vector<std::string>{"imap.example.org"});
  EXPECT_TRUE(got[0].Stores.empty());
  EXPECT_EQ(got[1].Dir, t.profiles() + "/e-local");
  EXPECT_EQ(got[1].Stores.size(), 1u);

  // The local tree comes after the servers and is not filtered.
  got = discover(t, "office365", true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Dir, t.profiles() + "/e-local");
  EXPECT_TRUE(got[0].Servers.empty());
  expectStores(got[0].Stores, {{"Local Folders/Inbox", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"Local Folders/Trash", "excluded"}});

  got = discover(t, "", true);
  ASSERT_EQ(got.size(), 2u);
  expectStores(got[1].Stores, {{"imap.example.org/INBOX", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"Local Folders/Inbox", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"Local Folders/Trash", "excluded"}});
}

TEST(DiscoverTest, RootsFromHome) {
  Tree t;
  {
    HomeGuard home(t.home());
    EXPECT_TRUE(ProfileRoots().empty());
    EXPECT_TRUE(Discover("", false).empty());
  }
  t.file("Library/Thunderbird/Profiles/p/ImapMail/s/INBOX", kMbox);
  {
    HomeGuard home(t.home());
    EXPECT_EQ(ProfileRoots(), std::vector<std::string>{t.profiles()});
    auto got = Discover("", false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.at(0).Stores.at(0).Folder, "s/INBOX");
  }
  {
    HomeGuard home("");
    EXPECT_TRUE(ProfileRoots().empty());
  }
  // A Profiles entry that is a file is no root.
  Tree f;
  f.file("Library/Thunderbird/Profiles", "");
  HomeGuard home(f.home());
  EXPECT_TRUE(ProfileRoots().empty());
}

// Links, pipes and loops: listed by what they are, never followed into a
// directory, never opened when they are not plain files.
TEST(DiscoverTest, LinksPipesAndLoopsNeverHang) {
  Tree t;
  const std::string srv = "Library/Thunderbird/Profiles/p/" + std::string(kSrv);
  const std::string real = t.file(srv + "/INBOX", kMbox);
  t.dir(srv + "/Loop.sbd");
  std::filesystem::create_directory_symlink("..", t.path(srv + "/Loop.sbd/Back.sbd"));
  std::filesystem::create_directory_symlink(t.path(srv), t.path(srv + "/Self.sbd"));
  std::filesystem::create_symlink(real, t.path(srv + "/Linked"));
  std::filesystem::create_symlink(t.path(srv + "/missing"), t.path(srv + "/Dangling"));
  ASSERT_EQ(mkfifo(t.path(srv + "/Pipe").c_str(), 0600), 0);

  const std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 1u);
  const int64_t n = static_cast<int64_t>(kMbox.size());
  expectStores(got[0].Stores,
               {{"imap.example.org/INBOX", "mbox", n}, {"imap.example.org/Linked", "mbox", n}});
}

TEST(DiscoverTest, UnreadableFoldersAndFilesArePassedOver) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  Tree t;
  const std::string srv = "Library/Thunderbird/Profiles/p/" + std::string(kSrv);
  t.file(srv + "/INBOX", kMbox);
  const std::string locked = t.file(srv + "/Locked", kMbox);
  const std::string closed = t.file(srv + "/Closed.sbd/Inner", kMbox);
  t.maildir(srv + "/Maildir", 2, 1);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(t.path(srv + "/Closed.sbd").c_str(), 0), 0);
  ASSERT_EQ(chmod(t.path(srv + "/Maildir/new").c_str(), 0), 0);

  const std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 1u);
  expectStores(got[0].Stores, {{"imap.example.org/INBOX", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"imap.example.org/Maildir", "maildir", 0, false, 2}});
}

}  // namespace
}  // namespace zc::tbdrop
