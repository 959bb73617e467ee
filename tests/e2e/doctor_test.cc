// The doctor and diagnose commands, run as the real binary with fake macOS
// tools, a temporary home and a temporary applications folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::Exists;
using testutil::TempDir;

// Every entry below `dir`, relative to it, in sorted order.
std::vector<std::string> Listing(const std::string& dir) {
  // A folder that does not exist or cannot be opened gives an empty list, not a failure. A
  // comparison with an empty vector therefore holds for a missing folder as well as for an empty
  // one.
  std::vector<std::string> out;
  std::error_code ec;
  // The loop is written out because a range-for would advance with operator++, which throws on an
  // error. With increment(ec) an unreadable entry ends the walk and the entries found so far are
  // returned.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Folders are listed as well as files: "a/b.txt" yields both "a" and "a/b.txt".
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  // The file system hands out entries in no fixed order, so without the sort the comparisons with
  // literal lists would depend on the machine.
  std::sort(out.begin(), out.end());
  return out;
}

// Missing parent folders of `rel` are made first. `rel` must not start with a slash: joining an
// absolute path drops `root`, and the file would land outside the temporary folder.
void Put(const std::string& root, const std::string& rel, std::string_view content) {
  const std::filesystem::path p = std::filesystem::path(root) / rel;
  std::filesystem::create_directories(p.parent_path());
  testutil::WriteFile(p.string(), content);
}

// Googletest builds a new fixture for each test, so the three folders start fresh and the settings
// return to their defaults. Cli reads the settings at the time of the call, which lets a test
// change them between two runs.
class MachineTest : public testing::Test {
 protected:
  // A Mac as the fake tools describe it: the search path holds nothing else.
  void FakeMac() {
    // Each fake tool answers just one exact argument list and exits 64 on anything else, so a
    // probe that calls a tool differently gets a failure instead of the canned answer.
    testutil::WriteScript(bin_ / "sw_vers", "[ \"$*\" = -productVersion ] || exit 64\necho 14.5\n");
    // The available column holds 9600000 blocks of 1024 bytes, which is 9,830,400,000 bytes. The
    // doctor report expected for this machine shows that as "10 GB", with the warning that it is
    // tight.
    testutil::WriteScript(
        bin_ / "df",
        "[ \"$*\" = '-k /' ] || exit 64\n"
        "echo 'Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on'\n"
        "echo '/dev/disk3s1s1 482797652 9875432 9600000 8% 356810 4294967 0% /'\n");
    // This fake refuses `id -u`, so the tick for an admin user in the expected report can come
    // from the group list alone.
    testutil::WriteScript(bin_ / "id", "[ \"$*\" = -Gn ] || exit 64\necho staff everyone admin\n");
    testutil::WriteScript(bin_ / "profiles",
                          "[ \"$*\" = 'status -type enrollment' ] || exit 64\n"
                          "echo 'Enrolled via DEP: No'\necho 'MDM enrollment: No'\n");
    // The path in the accepted arguments is built from apps_, the same folder that Cli passes in
    // the environment. The version is given out only when the binary looks at the test's own
    // applications folder.
    testutil::WriteScript(bin_ / "defaults", "[ \"$*\" = 'read " + (apps_ / "Claude.app/Contents/Info") +
                                                 " CFBundleShortVersionString' ] || exit 64\necho 0.9.3\n");
    // From here on the search path holds just the fake tools. The scripts must therefore keep to
    // what the shell has built in, such as echo, printf and `[`; a call to cat or grep would not
    // be found.
    path_ = bin_.path();
  }

  CliResult Cli(const std::vector<std::string>& args, const std::string& cwd = "") {
    // The environment is built anew for each run. The fixed time zone keeps times in the output
    // independent of the machine that runs the tests.
    std::map<std::string, std::string> env = {{"TZ", "UTC"}, {"ZELVAR_TEST_APPLICATIONS_DIR", apps_.path()}};
    // There are three cases: with_home_ false passes no HOME at all, an empty override passes
    // home_, and any other value of the override replaces it.
    if (with_home_) env["HOME"] = home_override_.empty() ? home_.path() : home_override_;
    if (!path_.empty()) env["PATH"] = path_;
    return testutil::Run(ZC_BINARY, args, env, cwd);
  }

  // This is always below home_, whatever home_override_ says, so profiles put here are not in the
  // home of a run that uses the override.
  std::string Profiles() const { return home_ / "Library/Thunderbird/Profiles"; }

  TempDir home_;
  TempDir bin_;
  TempDir apps_;
  std::string path_;  // empty: the test's own PATH
  bool with_home_ = true;
  // It has an effect only while with_home_ is true.
  std::string home_override_;
};

// No tool is faked and path_ stays empty, so the probes meet a machine without the macOS tools.
// The order of the runs matters: the check that nothing was written must come before the plain
// `diagnose`, which does write a file.
TEST_F(MachineTest, PlainLinuxMachineGetsTheFallbacksAndStatusZero) {
  CliResult doc = Cli({"doctor"});
  EXPECT_EQ(doc.status, 0);
  EXPECT_EQ(doc.err, "");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with";
  // the idiom is used throughout these tests. The prefix stops before the processor name, which
  // differs between machines.
  EXPECT_EQ(doc.out.rfind("zelvar-collect doctor \u2014 local preflight (linux/", 0), 0u) << doc.out;
  EXPECT_NE(doc.out.find("\n  \u00b7 macOS unknown\n"), std::string::npos) << doc.out;
  EXPECT_EQ(doc.out.find("device management"), std::string::npos);
  EXPECT_NE(doc.out.find("\n  \u00b7 no orvel store yet (will be created at " + home_.path() +
                         "/Library/Application Support/Zelvar/orvel.db on first drop)\n"),
            std::string::npos);
  EXPECT_TRUE(doc.out.ends_with(
      "\nRecommended route: file drop \u2014 drop an export (see above), or set up Thunderbird\n"))
      << doc.out;

  CliResult printed = Cli({"diagnose", "--stdout"});
  EXPECT_EQ(printed.status, 0);
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out.rfind("Zelvar companion \u2014 diagnostics\ngenerated: ", 0), 0u);
  EXPECT_TRUE(printed.out.ends_with("recent steps (onboard.log tail):\n  (no onboard.log yet)\n"))
      << printed.out;
  EXPECT_EQ(Listing(home_.path()), std::vector<std::string>{});  // nothing written, no store

  // This home has no Desktop folder, so the report goes into the home folder itself. The listing
  // below shows that no Desktop folder is made for it either.
  CliResult written = Cli({"diagnose"});
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.err, "");
  EXPECT_EQ(written.out,
            "Diagnostics written to " + (home_ / "zelvar-diagnostics.txt") +
                "\nIt's a small plain-text file \u2014 read it first, then send it to us however you "
                "like.\nNothing was sent anywhere by this tool.\n");
  EXPECT_EQ(Listing(home_.path()), std::vector<std::string>{"zelvar-diagnostics.txt"});
  EXPECT_EQ(
      testutil::ReadFile(home_ / "zelvar-diagnostics.txt").rfind("Zelvar companion \u2014 diagnostics\n", 0),
      0u);
}

TEST_F(MachineTest, DoctorReportOnAFakeMacWithASyncedProfile) {
  FakeMac();
  ASSERT_EQ(mkdir((apps_ / "Thunderbird.app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((apps_ / "Claude.app").c_str(), 0755), 0);
  // "From " and 1,999,995 more bytes make 2,000,000. With the 7 bytes of "Sent Items" that is
  // 2,000,007 bytes in two stores, the "2 ingestible (2.0 MB)" expected below.
  Put(Profiles(), "xyz.default-release/ImapMail/outlook.office365.com/INBOX",
      "From " + std::string(1999995, 'x'));
  Put(Profiles(), "xyz.default-release/ImapMail/outlook.office365.com/Sent Items", "From x\n");
  // The Trash store is big on purpose: if it were counted, the line would read 3 stores and 11.0
  // MB.
  Put(Profiles(), "xyz.default-release/ImapMail/outlook.office365.com/Trash",
      "From " + std::string(9000000, 'x'));
  // This profile has one store of 7 bytes and no sent folder, which brings out both warnings
  // expected for it: nearly empty, and no Sent-class store.
  Put(Profiles(), "old.default/ImapMail/imap.example.org/INBOX", "From x\n");
  // These 1,234,567 bytes are no database, yet the report still says that the store exists, with
  // 1.2 MB. Doctor needs only the file and its size for that line.
  Put(home_.path(), "Library/Application Support/Zelvar/orvel.db", std::string(1234567, 'd'));

  const std::string office =
      "  \u2713 profile xyz.default-release\n"
      "      server outlook.office365.com\n"
      "      stores: 2 ingestible (2.0 MB) incl. 1 Sent-class\n";
  const std::string other =
      "  \u2713 profile old.default\n"
      "      server imap.example.org\n"
      "      stores: 1 ingestible (0.0 MB)\n"
      "      \u26a0 stores look nearly empty \u2014 offline sync may still be running or is\n"
      "        disabled; check Synchronization & Storage, then re-run doctor.\n"
      "      \u26a0 no Sent-class store found \u2014 sent mail (the user's own voice) would be\n"
      "        missing; enable sync on the Sent folder before dropping.\n";
  // Only the profile blocks change from case to case. The rest of the report must stay the same
  // whatever --server selects, so it is written once here.
  auto report = [&](const std::string& profiles) {
    return "zelvar-collect doctor \u2014 local preflight (linux/amd64, no network calls)\n"
           "\n"
           "Route A \u2014 Thunderbird bridge\n"
           "  \u2713 Thunderbird installed\n" +
           profiles +
           "  Route A verdict: GO \u2014 `zelvar-collect drop-thunderbird --self <their@addr>` will ingest "
           "now\n"
           "\n"
           "Route B \u2014 Outlook PST export\n"
           "  \u2717 Outlook for Mac not installed\n"
           "  \u2717 PST export DOES NOT EXIST on macOS \u2014 Outlook for Mac exports .olm, which\n"
           "    the file drop below reads (Outlook: File \u2192 Export).\n"
           "  Route B verdict: NO-GO on this machine\n"
           "\n"
           "File drop \u2014 an export you already have\n"
           "  \u00b7 `zelvar-collect drop <file> --self <their@addr>` reads:\n"
           "    mbox, takeout .zip/.tgz, Outlook .pst/.ost, Outlook for Mac .olm, Apple Mail\n"
           "    exports (.mbox folders), .eml/.emlx\n"
           "\n"
           "Machine\n"
           "  \u00b7 macOS 14.5\n"
           "  \u2717 disk free: 10 GB  \u26a0 tight for a large mailbox sync \u2014 check before starting\n"
           "  \u2713 admin user (needed for /Applications installs; ~/Applications fallback exists)\n"
           "  \u2713 no device management detected\n"
           "\n"
           "Store & serve\n"
           "  \u2713 orvel store exists: " +
           home_.path() +
           "/Library/Application Support/Zelvar/orvel.db (1.2 MB)\n"
           "  \u00b7 no Apple Mail store (~/Library/Mail)\n"
           "  \u2713 Claude Desktop installed 0.9.3\n"
           "\n"
           "Recommended route: A (Thunderbird bridge)\n";
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Without a filter, old.default comes before xyz.default-release. "IMAP.example" must match
  // imap.example.org, so the filter takes part of a name and ignores case. The same case shows
  // that one dash and the `-flag=value` form are accepted.
  const Case cases[] = {
      {{"doctor"}, report(other + office)},
      {{"doctor", "--server", "office365"}, report(office)},
      {{"doctor", "-server=IMAP.example"}, report(other)},
      {{"doctor", "extra", "--server", "office365"}, report(other + office)},  // parsing stopped at "extra"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string want = c.want;
#if !defined(__x86_64__)
    // "linux/amd64" is 11 characters long. On another processor the 11 characters the binary
    // printed at that place are put in instead, which needs a name as long as amd64, such as
    // arm64.
    want.replace(want.find("linux/amd64"), 11, r.out.substr(want.find("linux/amd64"), 11));
#endif
    EXPECT_EQ(r.out, want);
  }
}

TEST_F(MachineTest, ThunderbirdInTheHomeApplicationsFolderCountsAsInstalled) {
  FakeMac();
  struct Case {
    std::string name, where;
    bool installed;
  };
  // The last case shows that the whole name of the application counts: a folder that merely begins
  // with "Thunderbird" must not pass.
  const Case cases[] = {
      {"nowhere", "", false},
      {"system folder", apps_ / "Thunderbird.app", true},
      {"home folder", home_ / "Applications/Thunderbird.app", true},
      {"home folder, a different application", home_ / "Applications/Thunderbird Beta.app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.where.empty()) std::filesystem::create_directories(c.where);
    const std::string mark = c.installed ? "\u2713" : "\u2717";
    CliResult doc = Cli({"doctor"});
    EXPECT_NE(doc.out.find("\n  " + mark + " Thunderbird installed\n"), std::string::npos) << doc.out;
    CliResult diag = Cli({"diagnose", "--stdout"});
    // Diagnose has to agree with doctor about the same folders; it prints the answer as true or
    // false instead of a mark.
    EXPECT_NE(
        diag.out.find(std::string("\n  thunderbird installed:   ") + (c.installed ? "true" : "false") + "\n"),
        std::string::npos)
        << diag.out;
    // All cases share one home and one applications folder. If Thunderbird.app stayed behind, the
    // later case that expects "not installed" would find it.
    if (!c.where.empty()) std::filesystem::remove_all(c.where);
  }
}

// Root may install into /Applications as an administrator does, whatever
// its groups; anyone else needs the admin group.
TEST_F(MachineTest, RootCountsAsAnAdminUser) {
  const std::string admin =
      " admin user (needed for /Applications installs; ~/Applications fallback exists)\n";
  struct Case {
    std::string uid;
    std::string mark;
  };
  // The groups are the same in both cases and never include admin, so the user id alone decides: 0
  // gets the tick, 501 the cross.
  for (const Case& c : {Case{"0", "\u2713"}, Case{"501", "\u2717"}}) {
    SCOPED_TRACE(c.uid);
    testutil::WriteScript(
        bin_ / "id", "case \"$*\" in -Gn) echo wheel staff;; -u) echo " + c.uid + ";; *) exit 64;; esac\n");
    path_ = bin_.path();
    CliResult doc = Cli({"doctor"});
    EXPECT_EQ(doc.status, 0);
    EXPECT_NE(doc.out.find("\n  " + c.mark + admin), std::string::npos) << doc.out;
  }
}

// Each fake tool misbehaves in its own way: control characters, garbage, a failing exit status,
// output without end. Both commands must still finish with status 0 and nothing on standard error.
TEST_F(MachineTest, BadProbesFallBackWithoutRawControlCharacters) {
  path_ = bin_.path();
  // The shell's printf turns the octal escapes into real ESC and BEL bytes. The reports must show
  // them as \x1b and \x07, and the trailing carriage return and line feed must be gone.
  testutil::WriteScript(bin_ / "sw_vers", "printf '\\033]0;owned\\007\\033[2J14.5\\r\\n'\n");
  // The second line has no usable number, so the disk line is left out of the Machine section
  // altogether.
  testutil::WriteScript(bin_ / "df", "printf 'Filesystem\\n\\001\\002 \\377\\376 garbage \\033[31m\\n'\n");
  // The output names the admin group, but the exit status is 3. The expected cross shows that the
  // output of a failed tool does not count.
  testutil::WriteScript(bin_ / "id", "printf 'admin'; exit 3\n");
  // This script never ends by itself, so a probe that waited for its end would hang the test. The
  // text it repeats must not lead to a device management line either.
  testutil::WriteScript(bin_ / "profiles", "while :; do echo 'MDM enrollment: Yes'; done\n");
  testutil::WriteScript(bin_ / "defaults", "printf '\\033[1m1.0\\n'\n");
  ASSERT_EQ(mkdir((apps_ / "Claude.app").c_str(), 0755), 0);
  // With a plain file in the place of the Desktop folder, the report has to fall back to the home
  // folder.
  testutil::WriteFile(home_ / "Desktop", "a file where the Desktop folder would be");

  CliResult doc = Cli({"doctor"});
  EXPECT_EQ(doc.status, 0);
  EXPECT_EQ(doc.err, "");
  // The whole section is compared in one piece, from its heading to the blank line after it, so a
  // disk or device management line between these two would make the search fail.
  const std::string machine =
      "Machine\n"
      "  \u00b7 macOS \\x1b]0;owned\\x07\\x1b[2J14.5\n"
      "  \u2717 admin user (needed for /Applications installs; ~/Applications fallback exists)\n"
      "\n";
  EXPECT_NE(doc.out.find(machine), std::string::npos) << doc.out;
  EXPECT_NE(doc.out.find("\n  \u2713 Claude Desktop installed \\x1b[1m1.0\n"), std::string::npos) << doc.out;

  CliResult diag = Cli({"diagnose"});
  EXPECT_EQ(diag.status, 0);
  EXPECT_EQ(diag.err, "");
  EXPECT_EQ(diag.out.rfind("Diagnostics written to " + (home_ / "zelvar-diagnostics.txt") + "\n", 0), 0u);
  const std::string file = testutil::ReadFile(home_ / "zelvar-diagnostics.txt");
  EXPECT_NE(file.find(" \\x1b]0;owned\\x07\\x1b[2J14.5\n"), std::string::npos) << file;
  for (const std::string* text : std::vector<const std::string*>{&doc.out, &diag.out, &file}) {
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\x07'), std::string::npos);
  }
}

// The steps build on one another in the same home: first a report that is replaced, then a name
// that cannot be written, then a run without HOME.
TEST_F(MachineTest, DiagnoseFilePlacement) {
  // A Desktop folder takes the report; an older report there is replaced.
  ASSERT_EQ(mkdir((home_ / "Desktop").c_str(), 0755), 0);
  // The old report is long so that a write over it without cutting the file would leave a tail of
  // "o" behind, which the search for "ooo" would find.
  testutil::WriteFile(home_ / "Desktop/zelvar-diagnostics.txt", "OLD REPORT\n" + std::string(100000, 'o'));
  CliResult r = Cli({"diagnose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Diagnostics written to " + (home_ / "Desktop/zelvar-diagnostics.txt") + "\n", 0),
            0u);
  const std::string report = testutil::ReadFile(home_ / "Desktop/zelvar-diagnostics.txt");
  EXPECT_EQ(report.rfind("Zelvar companion \u2014 diagnostics\n", 0), 0u);
  EXPECT_EQ(report.find("OLD REPORT"), std::string::npos);
  EXPECT_EQ(report.find("ooo"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((home_ / "Desktop/zelvar-diagnostics.txt").c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), report.size());

  // A report that cannot be created is printed instead.
  ASSERT_EQ(unlink((home_ / "Desktop/zelvar-diagnostics.txt").c_str()), 0);
  // A folder of that name makes the file impossible to open for writing even for root. Taking away
  // permissions would not stop root, and the test would then depend on who runs it.
  ASSERT_EQ(mkdir((home_ / "Desktop/zelvar-diagnostics.txt").c_str(), 0755), 0);
  r = Cli({"diagnose", "--full"});
  EXPECT_EQ(r.status, 0);
  const std::string path = home_ / "Desktop/zelvar-diagnostics.txt";
  // The reason goes to standard error and the report to standard output, so the two stay apart.
  // The status is still 0, and --full still applies to the printed report.
  EXPECT_EQ(r.err,
            "couldn't write " + path + " (open " + path + ": Is a directory) \u2014 printing instead:\n\n");
  EXPECT_EQ(r.out.rfind("Zelvar companion \u2014 diagnostics\n", 0), 0u);
  EXPECT_NE(r.out.find("\nthunderbird stores (--full):\n"), std::string::npos);

  // Without a home folder, the working folder takes it.
  with_home_ = false;
  TempDir cwd;
  // The run gets a temporary working folder because the report lands there. The path in the
  // message is then the bare file name.
  r = Cli({"diagnose"}, cwd.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Diagnostics written to zelvar-diagnostics.txt\n", 0), 0u);
  EXPECT_TRUE(Exists(cwd / "zelvar-diagnostics.txt"));
}

// One link stands where diagnose writes and one where it reads. Following the first would
// overwrite precious.txt; following the second would copy secret.txt into a report meant to be
// sent on.
TEST_F(MachineTest, DiagnoseFollowsNoPlantedLink) {
  ASSERT_EQ(mkdir((home_ / "Desktop").c_str(), 0755), 0);
  const std::string report = home_ / "Desktop/zelvar-diagnostics.txt";
  const std::string log_dir = home_ / "Library/Application Support/Zelvar";
  std::filesystem::create_directories(log_dir);
  testutil::WriteFile(home_ / "precious.txt", "precious\n");
  testutil::WriteFile(home_ / "secret.txt", "secret line\n");
  ASSERT_EQ(symlink((home_ / "precious.txt").c_str(), report.c_str()), 0);
  ASSERT_EQ(symlink((home_ / "secret.txt").c_str(), (log_dir + "/onboard.log").c_str()), 0);

  CliResult r = Cli({"diagnose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Diagnostics written to " + report + "\n", 0), 0u) << r.err;
  EXPECT_EQ(testutil::ReadFile(home_ / "precious.txt"), "precious\n") << "the link's target is untouched";
  struct stat st {};
  // This has to be lstat: stat would follow a link that was still there and report its target,
  // precious.txt, which is a regular file too.
  ASSERT_EQ(lstat(report.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself is replaced by the report";
  const std::string text = testutil::ReadFile(report);
  EXPECT_EQ(text.rfind("Zelvar companion \u2014 diagnostics\n", 0), 0u);
  EXPECT_EQ(text.find("secret line"), std::string::npos) << "a linked step log is not quoted";
  EXPECT_NE(text.find("  (no onboard.log yet)\n"), std::string::npos);

  // A pipe at the report's name: the report is put in its place, never
  // into the pipe, and is there to read when it is said to be written.
  ASSERT_EQ(unlink(report.c_str()), 0);
  // Opening a pipe for writing normally blocks until a reader comes, and none does here, so a run
  // that opened the pipe itself would hang.
  ASSERT_EQ(mkfifo(report.c_str(), 0644), 0);
  r = Cli({"diagnose"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Diagnostics written to " + report + "\n", 0), 0u) << r.err;
  ASSERT_EQ(lstat(report.c_str(), &st), 0);
  // An ASSERT, not an EXPECT: if the pipe were still there, reading it below would wait for a
  // writer that never comes.
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testutil::ReadFile(report).rfind("Zelvar companion \u2014 diagnostics\n", 0), 0u);
  const std::filesystem::directory_iterator desktop(home_ / "Desktop");
  EXPECT_EQ(std::distance(std::filesystem::begin(desktop), std::filesystem::end(desktop)), 1)
      << "no temporary file is left behind";
}

TEST_F(MachineTest, DiagnoseSummarisesAnExistingStoreAndCreatesNone) {
  // One message comes from the other address and one from the user's own, which gives "1 in / 1
  // out". The first Date header, 23:30 at -0500, is 04:30 on 3 January in UTC, yet the span
  // expected below starts on 2024-01-02.
  const std::string mbox =
      "From a@example.com Tue Jan  2 10:00:00 2024\n"
      "From: Ann <a@example.com>\nTo: me@example.com\nSubject: hello\n"
      "Date: Tue, 02 Jan 2024 23:30:00 -0500\nMessage-ID: <1@example.com>\n\nsecret body text\n\n"
      "From me@example.com Mon Mar  4 05:06:07 2024\n"
      "From: Me <me@example.com>\nTo: a@example.com\nSubject: re\n"
      "Date: Mon, 04 Mar 2024 05:06:07 +0000\nMessage-ID: <2@example.com>\n\nmy reply\n";
  testutil::WriteFile(home_ / "box.mbox", mbox);
  // Without --db the drop goes to the default place under HOME, which is where diagnose looks for
  // the store.
  ASSERT_EQ(Cli({"drop", home_ / "box.mbox", "--self", "me@example.com"}).status, 0);

  CliResult r = Cli({"diagnose", "--stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const size_t at = r.out.find("\nstore:\n  orvel.db: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The size of the store and the time of the last run change from run to run, so the text is
  // matched in pieces around them.
  EXPECT_NE(
      r.out.find(" MB\n  messages: 2 (fts rows: 2)\n  source gmail:me@example.com: 1 in / 1 out / 2 threads, "
                 "span 2024-01-02 \u2192 2024-03-04, last run "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Z (ok)\n\nrecent steps"), std::string::npos) << r.out;
  // "secret" is in a message body and "hello" is a subject; neither may appear in the report.
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_EQ(r.out.find("hello"), std::string::npos);

  // A file in the store's place that is not a database: only its size.
  TempDir other;
  // A second home keeps the real store made above out of the way.
  home_override_ = other.path();
  Put(other.path(), "Library/Application Support/Zelvar/orvel.db", std::string(3000000, 'z'));
  r = Cli({"diagnose", "--stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nstore:\n  orvel.db: 3.0 MB\n\nrecent steps"), std::string::npos) << r.out;
  EXPECT_EQ(testutil::ReadFile(other / "Library/Application Support/Zelvar/orvel.db"),
            std::string(3000000, 'z'));
  // The folder must hold the one file and nothing else: opening it as a database must not leave a
  // journal or another side file beside it.
  EXPECT_EQ(Listing(other / "Library/Application Support/Zelvar"), std::vector<std::string>{"orvel.db"});

  CliResult doc = Cli({"doctor"});
  EXPECT_EQ(doc.status, 0);
  EXPECT_NE(doc.out.find("  \u2713 orvel store exists: " +
                         (other / "Library/Application Support/Zelvar/orvel.db") + " (3.0 MB)\n"),
            std::string::npos);
  EXPECT_EQ(Listing(other / "Library/Application Support/Zelvar"), std::vector<std::string>{"orvel.db"});
}

TEST_F(MachineTest, StepLogTailAndItsOddForms) {
  std::string log;
  // These 45 entries and the "stopped" line make 46 lines, and the report shows the last 40. It
  // therefore starts at entry 7: entries 7 to 45 are 39 lines, and the "stopped" line is the
  // fortieth.
  for (int i = 1; i <= 45; ++i)
    log += "2026-01-01T10:00:00+01:00 [collect] entry " + std::to_string(i) + "\n";
  // The two empty lines at the end must not count towards the 40; if they did, the tail would
  // start at entry 9. The colour codes check that text from the log is escaped as well.
  log += "2026-01-01T10:00:09+01:00 [onboard] stopped: \x1b[31mbad\x1b[0m\n\n\n";
  Put(home_.path(), "Library/Application Support/Zelvar/onboard.log", log);
  CliResult r = Cli({"diagnose", "--stdout"});
  EXPECT_EQ(r.status, 0);
  const std::string heading = "\nrecent steps (onboard.log tail):\n";
  const size_t at = r.out.find(heading);
  ASSERT_NE(at, std::string::npos);
  std::string want;
  for (int i = 7; i <= 45; ++i)
    want += "  2026-01-01T10:00:00+01:00 [collect] entry " + std::to_string(i) + "\n";
  want += "  2026-01-01T10:00:09+01:00 [onboard] stopped: \\x1b[31mbad\\x1b[0m\n";
  // Everything after the heading is compared, so this also shows that the log tail is the last
  // part of the report.
  EXPECT_EQ(r.out.substr(at + heading.size()), want);

  // A folder where the log should be reads as no log at all.
  ASSERT_EQ(unlink((home_ / "Library/Application Support/Zelvar/onboard.log").c_str()), 0);
  ASSERT_EQ(mkdir((home_ / "Library/Application Support/Zelvar/onboard.log").c_str(), 0755), 0);
  r = Cli({"diagnose", "--stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with(heading + "  (no onboard.log yet)\n")) << r.out;
}

TEST_F(MachineTest, FlagsOfBothCommands) {
  // A help text is wrapped to fit 80 columns.
  const std::string doctor_flags =
      "Usage of doctor:\n"
      "  -server string\n"
      "    \tonly consider Thunderbird IMAP servers matching this substring (e.g.\n"
      "    \toffice365)\n";
  const std::string diagnose_flags =
      "Usage of diagnose:\n"
      "  -full\n"
      "    \tinclude folder names (operator asks for this explicitly)\n"
      "  -stdout\n"
      "    \tprint to the terminal instead of writing the Desktop file\n";
  // A help request adds how the command is written and what it does.
  const std::string doctor_help = doctor_flags +
                                  "\nzelvar-collect doctor [--server office365]\n"
                                  "                      which route can feed the store on this machine\n";
  const std::string diagnose_help =
      diagnose_flags +
      "\nzelvar-collect diagnose [--full] [--stdout]\n"
      "                      readable report \u2192 Desktop; never sent anywhere\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Asking for help gives status 0 and the long text; a wrong flag gives status 2, the reason and
  // only the list of flags. All of it goes to standard error, and a flag typed with two dashes is
  // named with one.
  const Case cases[] = {
      {{"doctor", "-h"}, 0, doctor_help},
      {{"doctor", "--bogus"}, 2, "flag provided but not defined: -bogus\n" + doctor_flags},
      {{"doctor", "--server"}, 2, "flag needs an argument: -server\n" + doctor_flags},
      {{"diagnose", "--help"}, 0, diagnose_help},
      {{"diagnose", "--stdout=maybe"},
       2,
       "invalid boolean value \"maybe\" for -stdout: parse error\n" + diagnose_flags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Neither the help requests nor the refused flags may have written a report. This must be
  // checked before the last run, which does write one.
  EXPECT_EQ(Listing(home_.path()), std::vector<std::string>{});

  // Everything after the first positional is ignored: no --stdout, no --full.
  CliResult r = Cli({"diagnose", "somefile", "--stdout", "--full"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Diagnostics written to ", 0), 0u);
  EXPECT_EQ(testutil::ReadFile(home_ / "zelvar-diagnostics.txt").find("(--full)"), std::string::npos);
}

}  // namespace
}  // namespace zc
