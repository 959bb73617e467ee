#include "tbdrop/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "folders/folder_class.h"
#include "tbdrop/profile_files.h"
#include "tbdrop/tree.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::tbdrop {
namespace {

using testtree::Tree;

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
    EXPECT_EQ(KindName(got[i].Kind), want[i].kind);
    EXPECT_EQ(got[i].Bytes, want[i].bytes);
    EXPECT_EQ(got[i].IsSent, want[i].sent);
    EXPECT_EQ(got[i].Msgs, want[i].msgs);
    EXPECT_EQ(got[i].Skipped, want[i].kind == "excluded" ? std::string(folders::kExcludedReason) : "");
  }
}

std::vector<Profile> discover(const Tree& t, const std::string& filter = "",
                              LocalFolders local = LocalFolders::Skip) {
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
      // A UTF-8 byte-order mark may come first; nothing else may.
      {"\xEF\xBB\xBF"
       "From x\n",
       true},
      {"\xEF\xBB\xBF"
       "Subject: x\n",
       false},
      {"\xFE\xFF"
       "From x\n",
       false},
      {"Subject: no envelope\n", false},
      {"", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    testutil::WriteFile(d / ("f" + std::to_string(i)), cases[i].content);
  std::vector<MailStore> found;
  collectStores(d.path(), "x", found);
  std::set<std::string> mboxes;
  for (const MailStore& s : found) {
    if (s.Kind == StoreKind::Mbox) mboxes.insert(s.Folder);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].content);
    EXPECT_EQ(mboxes.count("x/f" + std::to_string(i)), cases[i].want ? 1u : 0u);
  }
}

TEST(IsMaildirTest, NeedsCurAndNewOrTmp) {
  Tree t;
  t.dir("a/cur");
  t.dir("a/new");
  t.dir("b/cur");
  t.file("c/cur", "");
  t.dir("c/new");
  t.dir("d/cur");  // Thunderbird's own maildir store: no "new"
  t.dir("d/tmp");
  t.dir("e/new");
  t.dir("e/tmp");
  t.dir("f/cur");
  t.file("f/tmp", "");
  std::vector<MailStore> found;
  collectStores(t.home(), "x", found);
  std::vector<std::string> maildirs;
  for (const MailStore& s : found) {
    if (s.Kind == StoreKind::Maildir) maildirs.push_back(s.Folder);
  }
  EXPECT_EQ(maildirs, (std::vector<std::string>{"x/a", "x/d"}));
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
  t.dir(srv + "/Half/cur");  // neither "new" nor "tmp": neither a store nor descended into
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
  got = discover(t, "office365", LocalFolders::Include);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Dir, t.profiles() + "/e-local");
  EXPECT_TRUE(got[0].Servers.empty());
  expectStores(got[0].Stores, {{"Local Folders/Inbox", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"Local Folders/Trash", "excluded"}});

  got = discover(t, "", LocalFolders::Include);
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
    EXPECT_TRUE(Discover("", LocalFolders::Skip).empty());
  }
  t.file("Library/Thunderbird/Profiles/p/ImapMail/s/INBOX", kMbox);
  {
    HomeGuard home(t.home());
    EXPECT_EQ(ProfileRoots(), std::vector<std::string>{t.profiles()});
    auto got = Discover("", LocalFolders::Skip);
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

TEST(DiscoverTest, UnreadableFoldersAndFilesAreListedAsSuch) {
  Tree t;
  const std::string srv = "Library/Thunderbird/Profiles/p/" + std::string(kSrv);
  t.file(srv + "/INBOX", kMbox);
  const std::string locked = t.file(srv + "/Locked", kMbox);
  const std::string closed = t.file(srv + "/Closed.sbd/Inner", kMbox);
  t.maildir(srv + "/Maildir", 2, 1);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(chmod(t.path(srv + "/Closed.sbd").c_str(), 0), 0);
  ASSERT_EQ(chmod(t.path(srv + "/Maildir/new").c_str(), 0), 0);

  // The stores found, one line each, as the process that looked saw them.
  std::string why;
  const std::optional<std::string> seen = testtree::WherePermissionsBind(
      {t.home()},
      [&] {
        std::string out;
        for (const Profile& p : discover(t)) {
          for (const MailStore& s : p.Stores) {
            out += s.Folder + "\t" + std::to_string(static_cast<int>(s.Kind)) + "\t" +
                   std::to_string(s.Bytes) + "\t" + std::to_string(s.IsSent) + "\t" + std::to_string(s.Msgs) +
                   "\t" + s.Skipped + "\t" + s.Unreadable + "\n";
          }
          out += "--\n";
        }
        return out;
      },
      &why);
  if (!seen && why.starts_with(testtree::kNobodyCannot)) GTEST_SKIP() << why;
  ASSERT_TRUE(seen) << why;
  std::vector<Profile> got;
  Profile current;
  for (std::string_view line : util::Split(*seen, '\n')) {
    if (line.empty()) continue;
    if (line == "--") {
      got.push_back(std::move(current));
      current = {};
      continue;
    }
    const std::vector<std::string_view> f = util::Split(line, '\t');
    ASSERT_EQ(f.size(), 7u) << line;
    MailStore s;
    s.Folder = f[0];
    s.Kind = static_cast<StoreKind>(std::stoi(std::string(f[1])));
    s.Bytes = std::stoll(std::string(f[2]));
    s.IsSent = f[3] == "1";
    s.Msgs = std::stoll(std::string(f[4]));
    s.Skipped = f[5];
    s.Unreadable = f[6];
    current.Stores.push_back(std::move(s));
  }

  ASSERT_EQ(got.size(), 1u);
  // A maildir whose "new" cannot be listed is still a maildir: the run
  // reports what it could not read.
  expectStores(got[0].Stores, {{"imap.example.org/Closed", "unreadable", 0},
                               {"imap.example.org/INBOX", "mbox", static_cast<int64_t>(kMbox.size())},
                               {"imap.example.org/Locked", "unreadable", 0},
                               {"imap.example.org/Maildir", "maildir", 0, false, 2}});
  EXPECT_EQ(got[0].Stores[0].Unreadable, "list " + t.path(srv + "/Closed.sbd") + ": Permission denied");
  EXPECT_EQ(got[0].Stores[2].Unreadable, "open " + locked + ": Permission denied");
}

TEST(DiscoverTest, ThunderbirdMaildirCompactionLeftOversAndSyncIssues) {
  Tree t;
  const std::string srv = "Library/Thunderbird/Profiles/p/ImapMail/outlook.office365.com";
  // Files in "tmp" are still being written: never counted.
  t.tbMaildir(srv + "/INBOX", 3, 1);
  t.tbMaildir(srv + "/Sent Items", 2);
  t.file(srv + "/INBOX.msf", "");
  t.tbMaildir(srv + "/Sync Issues", 1);
  t.tbMaildir(srv + "/Sync Issues.sbd/Conflicts", 1);
  t.file(srv + "/Sync Issues.sbd/Local Failures", kMbox);
  // Compaction left-overs beside an mbox folder; a folder the user named
  // nstmp has its summary beside it.
  t.file(srv + "/Archive", kMbox);
  t.file(srv + "/Archive.msf", "");
  t.file(srv + "/nstmp", kMbox);
  t.file(srv + "/Archive.sbd/nstmp", kMbox);
  t.file(srv + "/Archive.sbd/nstmp.msf", "");
  t.file(srv + "/Archive.sbd/nstmp-1", kMbox);
  t.file(srv + "/Archive.sbd/nstmp-12.msf", "");
  t.file(srv + "/Archive.sbd/nstmp-12", kMbox);
  t.file(srv + "/Archive.sbd/nstmp-x", kMbox);
  t.file(srv + "/Archive.sbd/NSTMP", kMbox);

  const std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 1u);
  const int64_t n = static_cast<int64_t>(kMbox.size());
  const std::string s = "outlook.office365.com";
  const std::vector<Want> want = {
      {s + "/Archive", "mbox", n},
      {s + "/Archive/NSTMP", "mbox", n},
      {s + "/Archive/nstmp", "mbox", n},
      {s + "/Archive/nstmp-1", "excluded"},
      {s + "/Archive/nstmp-12", "mbox", n},
      {s + "/Archive/nstmp-x", "mbox", n},
      {s + "/INBOX", "maildir", 0, false, 3},
      {s + "/Sent Items", "maildir", 0, true, 2},
      {s + "/Sync Issues", "excluded"},
      {s + "/Sync Issues", "excluded"},
      {s + "/nstmp", "excluded"},
  };
  ASSERT_EQ(got[0].Stores.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].folder);
    const MailStore& st = got[0].Stores[i];
    EXPECT_EQ(st.Folder, want[i].folder);
    EXPECT_EQ(KindName(st.Kind), want[i].kind);
    EXPECT_EQ(st.Bytes, want[i].bytes);
    EXPECT_EQ(st.IsSent, want[i].sent);
    EXPECT_EQ(st.Msgs, want[i].msgs);
  }
  EXPECT_EQ(got[0].Stores[3].Skipped, kCompactionReason);
  EXPECT_EQ(got[0].Stores[10].Skipped, kCompactionReason);
  EXPECT_EQ(got[0].Stores[8].Skipped, kSyncIssuesReason);
  EXPECT_EQ(got[0].Stores[8].Path, t.path(srv + "/Sync Issues"));
  EXPECT_EQ(got[0].Stores[9].Path, t.path(srv + "/Sync Issues.sbd"));
}

// One line of prefs.js as Thunderbird writes it.
std::string pref(const std::string& name, const std::string& value) {
  return "user_pref(\"" + name + "\", \"" + value + "\");\n";
}

// The prefs.js lines of one account.
std::string account(const std::string& key, const std::string& type, const std::string& host,
                    const std::string& rel, const std::string& abs = "", bool maildir = false) {
  const std::string b = "mail.server." + key + ".";
  std::string out = pref(b + "type", type) + pref(b + "hostname", host);
  if (!rel.empty()) out += pref(b + "directory-rel", rel);
  if (!abs.empty()) out += pref(b + "directory", abs);
  if (maildir) out += pref(b + "storeContractID", "@mozilla.org/msgstore/maildirstore;1");
  return out;
}

TEST(PrefsTest, AccountsFromUserPrefLines) {
  const std::string text =
      "// Mozilla User Preferences\n"
      "/* Do not edit this file. */\n"
      "user_pref(\"mail.account.account1.server\", \"server1\");\n"
      "user_pref(\"mail.server.server10.check_new_mail\", true);\n"
      "user_pref(\"mail.server.server10.hostname\", \"pop.example.net\");\n"
      "user_pref(\"mail.server.server10.type\", \"POP3\");\n"
      "user_pref(\"mail.server.server2.directory\", \"/Users/ana/Mail \\\"A\\\" \\\\ B\");\n"
      "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]ImapMail/K\\u00f6ln\\x21\");\n"
      "  user_pref( 'mail.server.server2.hostname' , 'imap.example.org' ) ;\r\n"
      "user_pref(\"mail.server.server2.storeContractID\", \"@mozilla.org/msgstore/maildirstore;1\");\n"
      "user_pref(\"mail.server.server2.type\", \"imap\");\n"
      "# user_pref(\"mail.server.server3.type\", \"imap\");\n"
      "user_pref(\"mail.server.server4.type\", \"unterminated);\n";
  const std::vector<Account> got = ParsePrefsAccounts(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Key, "server10");
  EXPECT_EQ(got[0].Type, "pop3");
  EXPECT_EQ(got[0].Hostname, "pop.example.net");
  EXPECT_EQ(got[0].DirectoryRel, "");
  EXPECT_EQ(got[1].Key, "server2");
  EXPECT_EQ(got[1].Type, "imap");
  EXPECT_EQ(got[1].Hostname, "imap.example.org");
  EXPECT_EQ(got[1].DirectoryRel, "[ProfD]ImapMail/K\u00f6ln!");
  EXPECT_EQ(got[1].Directory, "/Users/ana/Mail \"A\" \\ B");
  EXPECT_EQ(got[1].StoreContractID, "@mozilla.org/msgstore/maildirstore;1");
}

TEST(ProfilesIniTest, RelativeAndAbsolutePaths) {
  const std::string text =
      "[Install308046B0AF4A39CB]\r\n"
      "Default=Profiles/9jrkmb69.default-release\r\n"
      "Locked=1\r\n"
      "\r\n"
      "[Profile1]\n"
      "Name=default\n"
      "IsRelative=1\n"
      "Path=Profiles/5bd7jhog.default\n"
      "Default=1\n"
      "\n"
      "[Profile0]\n"
      "Name=ana\n"
      "IsRelative=0\n"
      "Path=/Users/ana/Documents/Mail Profile\n"
      "\n"
      "[Profile2]\n"
      "IsRelative=0\n"
      "Path=not/absolute\n"
      "[BackgroundTasksProfiles]\n"
      "Path=Profiles/background\n"
      "[General]\n"
      "StartWithLastProfile=1\n"
      "Version=2\n";
  EXPECT_EQ(ParseProfilesIni(text, "/Users/ana/Library/Thunderbird"),
            (std::vector<std::string>{"/Users/ana/Library/Thunderbird/Profiles/5bd7jhog.default",
                                      "/Users/ana/Documents/Mail Profile"}));
}

TEST(DiscoverTest, AccountsFromPrefsOutsideImapMail) {
  Tree t;
  const std::string p = "Library/Thunderbird/Profiles/9jrkmb69.default-release/";
  t.file(p + "prefs.js",
         account("server1", "none", "Local Folders", "[ProfD]Mail/Local Folders") +
             // Moved profile: the absolute directory is stale, directory-rel holds.
             account("server2", "imap", "outlook.office365.com", "[ProfD]ImapMail/outlook.office365.com",
                     "/Users/old/gone/ImapMail/outlook.office365.com", true) +
             account("server3", "ews", "outlook.office365.com", "[ProfD]Mail/outlook.office365.com") +
             account("server4", "pop3", "pop.example.net", "", t.path(p + "Mail/pop.example.net")) +
             account("server5", "rss", "Feeds", "[ProfD]Mail/Feeds") +
             account("server6", "nntp", "news.example.com", "[ProfD]News/news.example.com") +
             account("server7", "owl", "owl.example.com", "[ProfD]Mail/owl.example.com") +
             account("server8", "graph", "graph.example.com", "[ProfD]Mail/graph.example.com") +
             account("server9", "imap", "imap.example.org", "[ProfD]ImapMail/imap.example.org"));
  t.tbMaildir(p + "ImapMail/outlook.office365.com/INBOX", 2);
  t.file(p + "ImapMail/imap.example.org/INBOX", kMbox);
  t.file(p + "ImapMail/old.example.org/INBOX", kMbox);  // no account names it: collected as always
  t.file(p + "Mail/outlook.office365.com/Inbox", kMbox);
  t.file(p + "Mail/outlook.office365.com/Inbox.msf", "");
  t.file(p + "Mail/pop.example.net/Inbox", kMbox);
  t.file(p + "Mail/Feeds/Blog", kMbox);
  t.file(p + "News/news.example.com/comp.lang", kMbox);
  t.file(p + "Mail/Local Folders/Unsent Messages", kMbox);
  t.file(p + "Mail/owl.example.com/Inbox", kMbox);
  t.file(p + "Mail/graph.example.com/notes", "no mail here\n");
  t.file(p + "Mail/stray.example.org/Inbox", kMbox);  // no account: prefs.js decides

  const int64_t n = static_cast<int64_t>(kMbox.size());
  std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Servers,
            (std::vector<std::string>{"imap.example.org", "old.example.org", "outlook.office365.com",
                                      "outlook.office365.com", "owl.example.com", "pop.example.net"}));
  expectStores(got[0].Stores, {{"imap.example.org/INBOX", "mbox", n},
                               {"old.example.org/INBOX", "mbox", n},
                               {"outlook.office365.com/INBOX", "maildir", 0, false, 2},
                               {"outlook.office365.com/Inbox", "mbox", n},
                               {"owl.example.com/Inbox", "mbox", n},
                               {"pop.example.net/Inbox", "mbox", n}});
  EXPECT_EQ(got[0].Stores[3].Path, t.path(p + "Mail/outlook.office365.com/Inbox"));

  // The filter looks at the host names; Local Folders only on request.
  got = discover(t, "OFFICE365", LocalFolders::Include);
  ASSERT_EQ(got.size(), 1u);
  expectStores(got[0].Stores, {{"outlook.office365.com/INBOX", "maildir", 0, false, 2},
                               {"outlook.office365.com/Inbox", "mbox", n},
                               {"Local Folders/Unsent Messages", "mbox", n}});
  EXPECT_TRUE(discover(t, "gmail").empty());
}

TEST(DiscoverTest, WithoutPrefsTheServerFoldersUnderMail) {
  Tree t;
  const std::string p = "Library/Thunderbird/Profiles/p/";
  t.file(p + "ImapMail/imap.example.org/INBOX", kMbox);
  t.file(p + "Mail/pop.example.net/Inbox", kMbox);
  t.file(p + "Mail/outlook.office365.com/Inbox", kMbox);
  t.dir(p + "Mail/empty.example.org");
  for (const char* local : {"Local Folders", "Feeds", "Feeds-1", "smart mailboxes"}) {
    t.file(p + "Mail/" + local + "/Inbox", kMbox);
  }
  const int64_t n = static_cast<int64_t>(kMbox.size());
  std::vector<Profile> got = discover(t);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Servers,
            (std::vector<std::string>{"imap.example.org", "outlook.office365.com", "pop.example.net"}));
  expectStores(got[0].Stores, {{"imap.example.org/INBOX", "mbox", n},
                               {"outlook.office365.com/Inbox", "mbox", n},
                               {"pop.example.net/Inbox", "mbox", n}});
  got = discover(t, "office365");
  ASSERT_EQ(got.size(), 1u);
  expectStores(got[0].Stores, {{"outlook.office365.com/Inbox", "mbox", n}});
}

TEST(DiscoverTest, ListedProfilesAreFoundOnceEach) {
  Tree t;
  const std::string root = "Library/Thunderbird/Profiles/";
  t.file(root + "5bd7jhog.default/ImapMail/old.example.org/INBOX", kMbox);
  t.file(root + "9jrkmb69.default-release/ImapMail/new.example.org/INBOX", kMbox);
  t.file("Documents/Mail Profile/ImapMail/away.example.org/INBOX", kMbox);
  t.file("Documents/Empty Profile/prefs.js", "");
  // The same profile through a link under the root.
  std::filesystem::create_directory_symlink(t.path("Documents/Mail Profile"), t.path(root + "zz-link"));
  const std::vector<std::string> listed = {t.path("Documents/Mail Profile"),
                                           t.path(root + "5bd7jhog.default"),
                                           t.path("Documents/Empty Profile"), t.path("Documents/missing")};

  auto got = DiscoverIn({t.profiles()}, "", LocalFolders::Skip, listed);
  std::vector<std::string> dirs;
  for (const Profile& p : got) dirs.push_back(p.Dir);
  EXPECT_EQ(dirs,
            (std::vector<std::string>{t.path(root + "5bd7jhog.default"),
                                      t.path(root + "9jrkmb69.default-release"), t.path(root + "zz-link")}));

  // No Profiles folder at all: the listed profile alone.
  std::filesystem::remove_all(t.path(root + "zz-link"));
  got = DiscoverIn({}, "", LocalFolders::Skip, listed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(0).Dir, t.path("Documents/Mail Profile"));
  EXPECT_EQ(got.at(0).Stores.at(0).Folder, "away.example.org/INBOX");
}

TEST(DiscoverTest, ProfilesIniUnderHome) {
  Tree t;
  t.file("Documents/Mail Profile/ImapMail/away.example.org/INBOX", kMbox);
  t.file("Library/Thunderbird/profiles.ini",
         "[Profile0]\nName=ana\nIsRelative=0\nPath=" + t.path("Documents/Mail Profile") + "\n");
  HomeGuard home(t.home());
  EXPECT_EQ(ListedProfiles(), std::vector<std::string>{t.path("Documents/Mail Profile")});
  auto got = Discover("", LocalFolders::Skip);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(0).Dir, t.path("Documents/Mail Profile"));
}

}  // namespace
}  // namespace zc::tbdrop
