/*
 * Runs the machine probes against fake command-line tools and checks the Assessment built from
 * them. The fixture makes one temporary folder the whole PATH and redirects HOME and the
 * applications folder, so results follow from what a test put there. The table tests rewrite one
 * fake tool per row and call its probe; later ones call Assess(), which joins the probes with the
 * store path and the mail profiles found under HOME. The probe time limit outlives a test, so it
 * is saved before and put back after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "doctor/doctor.h"
#include "testutil/testutil.h"

namespace zc::doctor {
namespace {

using std::chrono::milliseconds;
using testutil::ScopedEnv;
using testutil::TempDir;

// A folder of fake system tools that is the whole search path, a temporary
// home and a temporary applications folder; probes get a short time limit.
class ProbeTest : public testing::Test {
 protected:
  ProbeTest()
      : path_("PATH", bin_.path()),
        home_env_("HOME", home_.path()),
        apps_env_("ZELVAR_TEST_APPLICATIONS_DIR", apps_.path()) {}

  void SetUp() override {
    saved_limit_ = ProbeTimeLimit();
    SetProbeTimeLimit(milliseconds(5000));
  }
  void TearDown() override { SetProbeTimeLimit(saved_limit_); }

  // A fake tool that prints `out` and exits with `status` when called with
  // exactly `args`; with other arguments it prints nothing and exits 64.
  void Fake(const std::string& name, const std::string& args, const std::string& out, int status = 0) {
    // The output goes through a file so that escape bytes and tabs need no shell quoting. "$*"
    // joins the arguments with spaces, so "-k /" matches the two arguments -k and /; `args` must
    // hold no single quote. /bin/cat is named in full because PATH holds nothing but this folder.
    const std::string out_file = bin_ / (name + ".out");
    testutil::WriteFile(out_file, out);
    FakeScript(name, "[ \"$*\" = '" + args + "' ] || exit 64\n/bin/cat '" + out_file + "'\nexit " +
                         std::to_string(status) + "\n");
  }
  // A fake tool with a script body of its own.
  void FakeScript(const std::string& name, const std::string& body) {
    testutil::WriteScript(bin_ / name, body);
  }

  void Install(const std::string& bundle) { ASSERT_EQ(mkdir((apps_ / bundle).c_str(), 0755), 0); }

  // The folders come before the ScopedEnv members, which take their paths on construction.
  TempDir bin_;
  TempDir home_;
  TempDir apps_;
  ScopedEnv path_;
  ScopedEnv home_env_;
  ScopedEnv apps_env_;
  milliseconds saved_limit_{0};
};

TEST_F(ProbeTest, MacOSVersionTrimsOrFallsBack) {
  struct Case {
    std::string out;
    int status;
    std::string want;
  };
  // A clean exit with blank output gives an empty string; "unknown" is for a tool that failed,
  // even if it printed a good version first.
  const Case cases[] = {
      {"14.5\n", 0, "14.5"},
      {"  13.6.1  \n\n", 0, "13.6.1"},
      {"\n", 0, ""},  // ran fine but said nothing
      {"14.5\n", 1, "unknown"},
      {"\x1b[2J"
       "14.5\n",
       0,
       "\x1b[2J"
       "14.5"},  // kept as read; the reports escape it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Fake("sw_vers", "-productVersion", c.out, c.status);
    EXPECT_EQ(MacOSVersion(), c.want);
  }
}

TEST_F(ProbeTest, DiskFreeReadsTheFourthFieldOfTheLastLine) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on\n";
  struct Case {
    std::string out;
    int status;
    double want;
  };
  // The fourth field counts 1024-byte blocks and is divided by a million: 120000000 gives 120.0
  // and 250000 gives 0.25. The header alone fails because its fourth word is "Available". Exponent
  // forms such as 1.5e6 count as numbers, while inf, hexadecimal and trailing letters give 0, the
  // same value as a failed run.
  const Case cases[] = {
      {header + "/dev/disk3s1s1 482797652 9875432 120000000 8% 356810 4294967 0% /\n", 0, 120.0},
      {header + "/dev/disk1 1 2 9600000 4%\n\n\n", 0, 9.6},
      {header + "/dev/a 1 2 3\n/dev/b 1 2 250000\n", 0, 0.25},  // the last line counts
      {header, 0, 0},                                           // only a header
      {header + "/dev/disk1 1 2\n", 0, 0},                      // three fields
      {header + "/dev/disk1 1 2 lots 4%\n", 0, 0},              // not a number
      {header + "/dev/disk1 1 2 12abc 4%\n", 0, 0},
      {header + "/dev/disk1 1 2 inf 4%\n", 0, 0},
      {header + "/dev/disk1 1 2 0x10 4%\n", 0, 0},
      {header + "/dev/disk1 1 2 1.5e6 4%\n", 0, 1.5},
      {header + "/dev/disk3s1s1 482797652 9875432 120000000 8%\n", 1, 0},  // failed
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Fake("df", "-k /", c.out, c.status);
    EXPECT_DOUBLE_EQ(diskFreeGB(), c.want);
  }
}

TEST_F(ProbeTest, AdminOnlyForTheWholeGroupName) {
  struct Case {
    std::string out;
    int status;
    bool want;
  };
  // White space of any kind separates names, case matters, and a name that merely contains "admin"
  // does not count. A nonzero exit means false even with the right name in the output.
  const Case cases[] = {
      {"staff everyone admin\n", 0, true},
      {"admin staff everyone\n", 0, true},
      {"staff\teveryone\n  admin  \n", 0, true},
      {"staff everyone lpadmin\n", 0, false},
      {"staff everyone admins _admin\n", 0, false},
      {"ADMIN\n", 0, false},
      {"", 0, false},
      {"staff admin\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Fake("id", "-Gn", c.out, c.status);
    EXPECT_EQ(isAdminDarwin(), c.want);
  }
}

TEST_F(ProbeTest, MdmStatusFromEnrollmentText) {
  struct Case {
    std::string out;
    int status;
    std::string want;
  };
  // "none" needs a No to both questions, in any letter case. Text about MDM enrollment that falls
  // short of that counts as "enrolled", so doubt ends in a warning and not in an all-clear; text
  // without it, and a failed run, give "unknown".
  const Case cases[] = {
      {"Enrolled via DEP: No\nMDM enrollment: No\n", 0, "none"},
      {"ENROLLED VIA DEP: NO\nMDM ENROLLMENT: NO\n", 0, "none"},
      {"Enrolled via DEP: Yes\nMDM enrollment: Yes (User Approved)\n", 0, "enrolled"},
      {"MDM enrollment: No\n", 0, "enrolled"},  // no DEP answer: not known to be free of management
      {"something else entirely\n", 0, "unknown"},
      {"", 0, "unknown"},
      {"Enrolled via DEP: No\nMDM enrollment: No\n", 1, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Fake("profiles", "status -type enrollment", c.out, c.status);
    EXPECT_EQ(mdmStatus(), c.want);
  }
  // Its answer counts on standard error as well.
  FakeScript("profiles", "echo 'Enrolled via DEP: No' >&2\necho 'MDM enrollment: No'\n");
  // Each stream carries one answer, so "none" needs both joined; standard output alone would match
  // the row without a DEP answer and give "enrolled".
  EXPECT_EQ(mdmStatus(), "none");
}

TEST_F(ProbeTest, ClaudeVersionReadsTheBundleInfoOfTheApplicationsFolder) {
  const std::string args = "read " + (apps_ / "Claude.app/Contents/Info") + " CFBundleShortVersionString";
  Fake("defaults", args, "0.9.3\n");
  EXPECT_EQ(claudeDesktopVersion(), "0.9.3");
  Fake("defaults", args, "0.9.3\n", 1);
  EXPECT_EQ(claudeDesktopVersion(), "");
  // This fake answers for another path, so the probe's own request gets exit 64 and no version.
  Fake("defaults", "read /elsewhere CFBundleShortVersionString", "0.9.3\n");
  EXPECT_EQ(claudeDesktopVersion(), "");
}

TEST_F(ProbeTest, EveryProbeFallsBackWhenItsToolIsMissingHangsOrFloods) {
  struct Probes {
    std::string mac, mdm, claude;
    double disk;
    bool admin;
  };
  auto runAll = [] {
    return Probes{MacOSVersion(), mdmStatus(), claudeDesktopVersion(), diskFreeGB(), isAdminDarwin()};
  };
  auto expectFallbacks = [](const Probes& p) {
    EXPECT_EQ(p.mac, "unknown");
    EXPECT_EQ(p.mdm, "unknown");
    EXPECT_EQ(p.claude, "");
    EXPECT_EQ(p.disk, 0);
    EXPECT_FALSE(p.admin);
  };
  const char* tools[] = {"sw_vers", "df", "id", "profiles", "defaults"};

  {
    SCOPED_TRACE("missing");
    expectFallbacks(runAll());
  }
  {
    SCOPED_TRACE("hanging");
    SetProbeTimeLimit(milliseconds(300));
    // The background sleep keeps the output pipe open after the main process is gone, so a probe
    // that waited for end of file would last 30 seconds. "admin" is printed first to show that
    // output from a run cut short is not used.
    for (const char* t : tools) FakeScript(t, "echo admin\n( /bin/sleep 30 ) &\nexec /bin/sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    expectFallbacks(runAll());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 5 * 0.3 + 8.0);  // each costs about its limit, far from the 30 s of the tools
  }
  {
    SCOPED_TRACE("endless output");
    // The limit of 300 ms is still in force. The text would satisfy the admin and enrollment
    // probes if partial output were accepted.
    for (const char* t : tools) FakeScript(t, "while :; do echo 'admin MDM enrollment: Yes 1 2 3 4'; done\n");
    expectFallbacks(runAll());
  }
}

TEST_F(ProbeTest, PresenceFollowsTheApplicationsFolder) {
  EXPECT_FALSE(thunderbirdInstalled());
  EXPECT_FALSE(claudeDesktopInstalled());
  Install("Thunderbird.app");
  testutil::WriteFile(apps_ / "Claude.app", "a file counts too");
  EXPECT_TRUE(thunderbirdInstalled());
  EXPECT_TRUE(claudeDesktopInstalled());
}

TEST_F(ProbeTest, AssessGathersTheProbesAndLeavesClaudeAloneWhenAbsent) {
  Fake("sw_vers", "-productVersion", "14.5\n");
  Fake("df", "-k /", "Filesystem 1024-blocks Used Available\n/dev/disk1 1 2 120000000\n");
  Fake("id", "-Gn", "staff admin\n");
  Fake("profiles", "status -type enrollment", "Enrolled via DEP: Yes\nMDM enrollment: Yes\n");
  FakeScript("defaults", "touch \"" + (bin_ / "defaults-ran") + "\"\necho 1.2.3\n");

  Assessment a = Assess("");
  EXPECT_EQ(a.MacOS, "14.5");
  EXPECT_DOUBLE_EQ(a.DiskFreeGB, 120.0);
  EXPECT_TRUE(a.Admin);
  EXPECT_EQ(a.MDM, "enrolled");
  EXPECT_FALSE(a.ThunderbirdInstalled);
  EXPECT_FALSE(a.ClaudeInstalled);
  // The fake would answer 1.2.3, so the empty version shows that its answer plays no part while
  // Claude is absent.
  EXPECT_EQ(a.ClaudeVersion, "");
  EXPECT_FALSE(testutil::Exists(bin_ / "defaults-ran"));
  EXPECT_FALSE(a.RouteBPossible);
  EXPECT_EQ(a.StorePath, home_ / "Library/Application Support/Zelvar/orvel.db");
  EXPECT_FALSE(a.StoreExists);
  EXPECT_FALSE(testutil::Exists(home_ / "Library"));  // looking creates nothing

  Install("Claude.app");
  Install("Thunderbird.app");
  a = Assess("");
  EXPECT_TRUE(a.ClaudeInstalled);
  EXPECT_TRUE(a.ThunderbirdInstalled);
  EXPECT_EQ(a.ClaudeVersion, "1.2.3");

  // Claude stays installed when its version cannot be read; the two facts are separate.
  FakeScript("defaults", "exit 1\n");
  a = Assess("");
  EXPECT_TRUE(a.ClaudeInstalled);
  EXPECT_EQ(a.ClaudeVersion, "");
}

TEST_F(ProbeTest, AssessStoreFacts) {
  ASSERT_TRUE(mkdir((home_ / "Library").c_str(), 0755) == 0);
  ASSERT_TRUE(mkdir((home_ / "Library/Application Support").c_str(), 0755) == 0);
  ASSERT_TRUE(mkdir((home_ / "Library/Application Support/Zelvar").c_str(), 0755) == 0);
  testutil::WriteFile(home_ / "Library/Application Support/Zelvar/orvel.db", "");
  Assessment a = Assess("");
  EXPECT_TRUE(a.StoreExists);

  // Without HOME there is no store path, and the store counts as absent.
  ScopedEnv no_home("HOME", std::nullopt);
  a = Assess("");
  EXPECT_EQ(a.StorePath, "");
  EXPECT_FALSE(a.StoreExists);
}

// Writes `content` at `rel` under `root`, making the folders on the way.
void Put(const std::string& root, const std::string& rel, std::string_view content) {
  // `rel` must be relative, because an absolute right-hand side of / would replace `root`.
  const std::filesystem::path p = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(p.parent_path());
  testutil::WriteFile(p.string(), content);
}

// A maildir is a folder holding cur, new and tmp with one file per message; the ":2,S" in the name
// marks the message as seen.
void Maildir(const std::string& root, const std::string& rel) {
  for (const char* sub : {"/cur", "/new", "/tmp"})
    std::filesystem::create_directories(root + "/" + rel + sub);
  Put(root, rel + "/cur/1:2,S", "From: a@example.org\n\nbody\n");
}

// Exactly `size` bytes, starting with the five of "From "; `size` must be at least 5, or the
// unsigned subtraction wraps.
std::string Mbox(size_t size) { return "From " + std::string(size - 5, 'x'); }

TEST_F(ProbeTest, AssessJudgesTheDiscoveredStores) {
  const std::string profiles = "Library/Thunderbird/Profiles/";
  TempDir junk_only;
  Put(junk_only.path(), profiles + "a.default/ImapMail/outlook.office365.com/Trash", Mbox(5000));
  Put(junk_only.path(), profiles + "a.default/ImapMail/outlook.office365.com/Junk E-mail", Mbox(5000));
  TempDir maildir_only;
  Maildir(maildir_only.path(), profiles + "m.default/ImapMail/outlook.office365.com/Sent");
  TempDir mixed;
  // Countable here are INBOX with 3000, Sent Items with 2000 and the other server's INBOX with
  // 1000, together 6000. The index file, Deleted Items and Unsent add nothing.
  Put(mixed.path(), profiles + "a.default/ImapMail/outlook.office365.com/INBOX", Mbox(3000));
  Put(mixed.path(), profiles + "a.default/ImapMail/outlook.office365.com/INBOX.msf", "index");
  Put(mixed.path(), profiles + "a.default/ImapMail/outlook.office365.com/Sent Items", Mbox(2000));
  Put(mixed.path(), profiles + "a.default/ImapMail/outlook.office365.com/Deleted Items", Mbox(7000));
  Put(mixed.path(), profiles + "b.default/ImapMail/imap.example.org/INBOX", Mbox(1000));
  Put(mixed.path(), profiles + "b.default/Mail/Local Folders/Unsent", Mbox(1000));

  struct Case {
    std::string name, home, server;
    size_t profiles;
    bool ready;
    int64_t bytes;
    int sent;
  };
  // A profile whose folders are all excluded is still listed but not ready. A maildir makes the
  // route ready with 0 bytes, as its size is not added up. "OFFICE365" matches in any letter case
  // and drops b.default, leaving 3000 + 2000 = 5000.
  const Case cases[] = {
      {"only excluded folders", junk_only.path(), "", 1, false, 0, 0},
      {"one maildir store", maildir_only.path(), "", 1, true, 0, 1},
      {"all servers", mixed.path(), "", 2, true, 6000, 1},
      {"server filter", mixed.path(), "OFFICE365", 1, true, 5000, 1},
      {"filter matching nothing", mixed.path(), "gmail", 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home("HOME", c.home);
    const Assessment a = Assess(c.server);
    EXPECT_EQ(a.Profiles.size(), c.profiles);
    EXPECT_EQ(a.RouteAReady, c.ready);
    EXPECT_EQ(a.SyncedBytes, c.bytes);
    EXPECT_EQ(a.SentStores, c.sent);
    EXPECT_FALSE(a.RouteBPossible);
  }
}

}  // namespace
}  // namespace zc::doctor
