#include "onboard/install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::onboard {
namespace {

using testutil::Exists;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteFile;

const std::string kFakeBin = std::string(ZC_FIXTURES) + "/../e2e/fakebin";

// A machine of its own: the stand-ins for the system tools first on PATH,
// a temporary folder, an Applications folder, a home folder and the log of
// every command the stand-ins were asked to run.
class FakeMac {
 public:
  // The given folder comes first on PATH so that its tools win over the system's. /usr/bin and
  // /bin stay on the list, so a tool missing from that folder is still found there if the system
  // has it.
  explicit FakeMac(const std::string& bin = kFakeBin)
      : path_("PATH", bin + ":/usr/bin:/bin"),
        tmpdir_("TMPDIR", root_ / "tmp"),
        home_("HOME", root_ / "home"),
        apps_("ZELVAR_TEST_APPLICATIONS_DIR", root_ / "Applications"),
        log_("FAKE_LOG", root_ / "commands.log") {
    // The initialisers above have only put these paths into the environment; the folders must
    // exist before a test uses them. home/Applications is left out on purpose: the fallback tests
    // need the installer to create it, or to fail at creating it.
    std::filesystem::create_directories(root_ / "tmp");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "Applications");
    out_ = std::tmpfile();
    // The flow gets -1 instead of an input descriptor, as no test here types an answer. Its output
    // goes to the file that written() reads back.
    f_ = std::make_unique<flow>(Options{}, -1, out_);
  }
  // This body runs before the members are destroyed, so f_ still holds the stream pointer when the
  // stream is closed. The destructor of the flow must therefore not write to it.
  ~FakeMac() { std::fclose(out_); }

  // Returns a string, and / binds tighter than +, so an expression like "[" + mac / "Applications"
  // + "/]" joins up as text without parentheses.
  std::string operator/(std::string_view name) const { return root_ / name; }
  flow& f() { return *f_; }
  std::string commands() const {
    return Exists(root_ / "commands.log") ? ReadFile(root_ / "commands.log") : "";
  }
  std::string written() const { return testutil::ReadBack(out_); }
  // What is left in the temporary folder.
  std::vector<std::string> tmpEntries() const {
    // Lists direct children only and in no particular order, which is enough for callers that ask
    // whether the folder is empty.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "tmp"))
      names.push_back(e.path().string());
    return names;
  }

 private:
  // Must stay the first member: the variables below are built from its path, and members are
  // destroyed in reverse order, so the tree goes last, after the variables that point into it.
  TempDir root_;
  ScopedEnv path_, tmpdir_, home_, apps_, log_;
  std::FILE* out_ = nullptr;
  std::unique_ptr<flow> f_;
};

// The private folder of an installation, read from the download command.
std::string workFolder(const std::string& commands) {
  // The log writes each argument in brackets, so the download target follows "[-o] [". From "[-o]
  // [/t/zelvar-tb-1/zelvar-thunderbird.dmg]" the result is "/t/zelvar-tb-1". If either the marker
  // or the file name is absent, the result is empty, which replaceAll then leaves without effect.
  const std::string marker = "[-o] [";
  size_t at = commands.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  size_t end = commands.find("/zelvar-thunderbird.dmg]", at);
  return end == std::string::npos ? "" : commands.substr(at, end - at);
}

// Replaces every occurrence of `what` in `s` with `with`.
std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  // An empty search text is found at every position, so the loop below would keep inserting `with`
  // and not end.
  if (what.empty()) return s;
  // The search goes on behind the inserted text, so a replacement that itself contains `what` is
  // not replaced again.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

// The successful path, compared as one complete transcript: this pins the order of the steps as
// well as their arguments. The signature is checked on the mounted image before the copy, and the
// image is detached after it.
TEST(InstallThunderbirdTest, DownloadsMountsVerifiesCopiesAndCleansUp) {
  FakeMac mac;
  auto got = installThunderbird(mac.f());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, mac / "Applications/Thunderbird.app");
  EXPECT_TRUE(Exists(mac / "Applications/Thunderbird.app/Contents/MacOS/thunderbird"));

  const std::string cmds = mac.commands();
  const std::string work = workFolder(cmds);
  // rfind with position 0 can match only at the start, so this is a prefix test. It also proves
  // that the folder was found in the log, since an empty name would fail here.
  ASSERT_EQ(work.rfind(mac / "tmp/zelvar-tb-", 0), 0u) << cmds;
  // The "folder drwx------" line records that the private folder is open to its owner alone. The
  // signature requirement names Mozilla's team, so a valid signature by another team is not
  // enough.
  EXPECT_EQ(replaceAll(cmds, work, "WORK"),
            "curl [-fsSL] [--max-time] [300] [-o] [WORK/zelvar-thunderbird.dmg] "
            "[https://download.mozilla.org/?product=thunderbird-latest&os=osx&lang=en-US]\n"
            "folder drwx------\n"
            "hdiutil [attach] [WORK/zelvar-thunderbird.dmg] [-nobrowse] [-mountpoint] "
            "[WORK/zelvar-tb-mount]\n"
            "codesign [--verify] [--deep] [--strict] "
            "[-R=anchor apple generic and certificate leaf[subject.OU] = \"43AQ936H96\"] "
            "[WORK/zelvar-tb-mount/Thunderbird.app]\n"
            "cp [-R] [WORK/zelvar-tb-mount/Thunderbird.app] [" +
                mac / "Applications" +
                "/]\n"
                "hdiutil [detach] [WORK/zelvar-tb-mount] [-quiet]\n");
  EXPECT_EQ(mac.written(),
            "  downloading Thunderbird (official Mozilla build)…\n"
            "  installing to Applications…\n");
  // Both the downloaded image and the private folder around it have to be gone after a success.
  EXPECT_TRUE(mac.tmpEntries().empty());
}

// Makes one step fail per case and checks the message, the steps that still ran, and that nothing
// was copied or left behind.
TEST(InstallThunderbirdTest, EveryFailureEndsCleanly) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want_err;       // WORK stands for the private folder
    std::string want_commands;  // the command names, in order
    bool copied;
  };
  // The cases follow the order of the installation, so the command list grows from case to case.
  // Two hdiutil entries are attach and detach: once the image is mounted, each later failure must
  // still detach it, while a failed mount has nothing to detach.
  const Case cases[] = {
      {"no network",
       {{"FAKE_CURL_FAIL", "1"}},
       "download failed: exit status 6 (curl: (6) Could not resolve host: download.mozilla.org)",
       "curl",
       false},
      {"image does not mount",
       {{"FAKE_ATTACH_FAIL", "1"}},
       "mount failed: exit status 1 (hdiutil: attach failed - image not recognized)",
       "curl folder hdiutil",
       false},
      {"image without the application",
       {{"FAKE_IMAGE_EMPTY", "1"}},
       "Thunderbird.app not found in the disk image",
       "curl folder hdiutil hdiutil",
       false},
      {"signature does not verify",
       {{"FAKE_CODESIGN_FAIL", "1"}},
       "Thunderbird.app failed signature verification: exit status 1 "
       "(WORK/zelvar-tb-mount/Thunderbird.app: a sealed resource is missing or invalid)",
       "curl folder hdiutil codesign hdiutil",
       false},
      // A valid signature by anyone else (a replaced image, an ad-hoc
      // signature) does not meet Mozilla's requirement.
      {"signed by another team",
       {{"FAKE_CODESIGN_TEAM", "ZZ99ZZ99ZZ"}},
       "Thunderbird.app failed signature verification: exit status 3 "
       "(WORK/zelvar-tb-mount/Thunderbird.app: valid on disk\n"
       "WORK/zelvar-tb-mount/Thunderbird.app: does not satisfy its designated Requirement\n"
       "test-requirement: code failed to satisfy specified code requirement(s))",
       "curl folder hdiutil codesign hdiutil",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The vector keeps the settings in force until the end of the iteration. Being declared after
    // the machine, they are undone before it goes away.
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    auto got = installThunderbird(mac.f());
    ASSERT_FALSE(got);
    const std::string cmds = mac.commands();
    // Messages about the signature quote a path inside the private folder, whose name differs from
    // run to run; the log supplies that name.
    EXPECT_EQ(replaceAll(got.error().Message(), workFolder(cmds), "WORK"), c.want_err);
    std::string names;
    for (std::string_view line : util::Split(cmds, '\n')) {
      // The log ends in a line feed, so splitting it can leave an empty last piece.
      if (line.empty()) continue;
      if (!names.empty()) names += " ";
      // Keeps the text before the first space: "hdiutil [attach] ..." becomes "hdiutil", and
      // "folder drwx------" becomes "folder". The joined names give a line such as "curl folder
      // hdiutil".
      names += std::string(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(names, c.want_commands);
    EXPECT_EQ(Exists(mac / "Applications/Thunderbird.app"), c.copied);
    EXPECT_TRUE(mac.tmpEntries().empty());
    // The installing message belongs to the copy step, so its absence shows that each of these
    // failures came before that step.
    EXPECT_EQ(mac.written().find("installing"), std::string::npos);
  }
}

// A verifier that cannot be started has to count as a failed verification, not as a step to skip.
TEST(InstallThunderbirdTest, NoVerifierMeansNothingIsCopied) {
  // Every stand-in except the verifier.
  TempDir bin;
  for (const char* tool : {"record.sh", "curl", "hdiutil", "cp", "open"}) {
    // The link target is made absolute because a relative one would be resolved from the folder
    // that holds the link.
    std::filesystem::create_symlink(std::filesystem::absolute(kFakeBin + "/" + tool), bin / tool);
  }
  // /usr/bin stays on the PATH of FakeMac, so a codesign there would be found and the missing tool
  // could not be simulated.
  if (Exists("/usr/bin/codesign")) GTEST_SKIP() << "this system has a verifier of its own";
  FakeMac mac(bin.path());
  auto got = installThunderbird(mac.f());
  ASSERT_FALSE(got);
  // Only the start of the message is fixed; what follows the command name is the reason the lookup
  // failed, and it is printed if the comparison fails.
  EXPECT_EQ(
      got.error().Message().rfind("Thunderbird.app failed signature verification: exec: \"codesign\": ", 0),
      0u)
      << got.error().Message();
  EXPECT_FALSE(Exists(mac / "Applications/Thunderbird.app"));
  EXPECT_EQ(mac.commands().find("cp ["), std::string::npos);
  EXPECT_TRUE(mac.tmpEntries().empty());
}

TEST(InstallThunderbirdTest, FallsBackToTheHomeApplicationsFolder) {
  FakeMac mac;
  ScopedEnv deny("FAKE_CP_DENY", mac / "Applications");
  auto got = installThunderbird(mac.f());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, mac / "home/Applications/Thunderbird.app");
  EXPECT_TRUE(Exists(mac / "home/Applications/Thunderbird.app/Contents/MacOS/thunderbird"));
  EXPECT_FALSE(Exists(mac / "Applications/Thunderbird.app"));
  // The installer has to create this folder itself, with mode 0755: everything for the owner, read
  // and enter for the others. The mask drops the set-id and sticky bits, which are not compared.
  EXPECT_EQ(std::filesystem::status(mac / "home/Applications").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  // The log also holds the refused first copy, so this looks for the second one instead of
  // comparing the whole transcript.
  EXPECT_NE(mac.commands().find("cp [-R] [" + workFolder(mac.commands()) +
                                "/zelvar-tb-mount/Thunderbird.app] [" + mac / "home/Applications" + "/]\n"),
            std::string::npos);
  EXPECT_EQ(mac.written(),
            "  downloading Thunderbird (official Mozilla build)…\n"
            "  installing to Applications…\n"
            "  (/Applications isn't writable here — using your own Applications folder)\n");
  EXPECT_TRUE(mac.tmpEntries().empty());
}

TEST(InstallThunderbirdTest, CopyFailures) {
  struct Case {
    std::string name;
    std::optional<std::string> home;  // relative to the machine, or unset
    bool block_home_apps;             // a file where ~/Applications should be
    bool deny_home_apps;
    std::string want_err;  // APPS stands for the Applications folder, HOME for the home folder
  };
  // Decides which error is reported. If the second copy cannot be tried, for want of a home folder
  // or because a file blocks ~/Applications, the error of the first copy stands. If it is tried
  // and fails, its own error is reported, naming the home folder.
  const Case cases[] = {
      {"no home folder", std::nullopt, false, false,
       "copy failed: exit status 1 (cp: APPS/: Permission denied)"},
      {"home Applications cannot be made", "home", true, false,
       "copy failed: exit status 1 (cp: APPS/: Permission denied)"},
      {"second copy fails too", "home", false, true,
       "copy failed: exit status 1 (cp: HOME/Applications/: Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    // Overrides the HOME set by FakeMac for this iteration; without a value the case runs with no
    // home folder.
    ScopedEnv home("HOME", c.home ? std::optional<std::string>(mac / *c.home) : std::nullopt);
    ScopedEnv deny("FAKE_CP_DENY",
                   mac / "Applications" + (c.deny_home_apps ? " " + mac / "home/Applications" : ""));
    if (c.block_home_apps) WriteFile(mac / "home/Applications", "a file");
    auto got = installThunderbird(mac.f());
    ASSERT_FALSE(got);
    // The order of the two replacements does not matter: the path of home/Applications does not
    // contain that of the top Applications folder, so it turns into HOME/Applications and not into
    // APPS.
    EXPECT_EQ(
        replaceAll(replaceAll(got.error().Message(), mac / "Applications", "APPS"), mac / "home", "HOME"),
        c.want_err);
    EXPECT_TRUE(mac.tmpEntries().empty());
  }
}

TEST(InstallThunderbirdTest, TemporaryFolderDefaultsToTmp) {
  FakeMac mac;
  ScopedEnv tmp("TMPDIR", "");
  auto got = installThunderbird(mac.f());
  ASSERT_TRUE(got) << got.error().Message();
  const std::string work = workFolder(mac.commands());
  EXPECT_EQ(work.rfind("/tmp/zelvar-tb-", 0), 0u) << work;
  // This folder lies outside the machine's own tree, where tmpEntries() would not see it, so its
  // path from the log is checked directly.
  EXPECT_FALSE(Exists(work));
}

TEST(OpenTest, OpensTheFirstCandidateThatExists) {
  struct Case {
    std::string name;
    std::string given;  // relative to the machine; empty: the default places
    bool in_apps, in_home, open_fails;
    std::string want_commands;  // APPS and HOME stand for the folders
    bool hint;
  };
  // A given path is the sole candidate: if it is missing, the hint appears even though both
  // default copies exist. Without one, Applications is tried before the home folder, and a failed
  // open moves on to the next. The hint is shown once, after the last candidate.
  const Case cases[] = {
      {"given path", "Elsewhere/Thunderbird.app", true, true, false, "open [M/Elsewhere/Thunderbird.app]\n",
       false},
      {"given path missing: no default tried", "Gone/Thunderbird.app", true, true, false, "", true},
      {"Applications first", "", true, true, false, "open [M/Applications/Thunderbird.app]\n", false},
      {"only the home copy", "", false, true, false, "open [M/home/Applications/Thunderbird.app]\n", false},
      {"nowhere", "", false, false, false, "", true},
      {"open fails everywhere", "", true, true, true,
       "open [M/Applications/Thunderbird.app]\nopen [M/home/Applications/Thunderbird.app]\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMac mac;
    // Optional, so that the variable is set just for the cases that need it and is undone at the
    // end of the iteration.
    std::optional<ScopedEnv> fail;
    if (c.open_fails) fail.emplace("FAKE_OPEN_FAIL", "1");
    // Paths starting with "Gone" are deliberately not created; they stand for a given application
    // that no longer exists.
    if (!c.given.empty() && c.given.rfind("Gone", 0) != 0) std::filesystem::create_directories(mac / c.given);
    if (c.in_apps) std::filesystem::create_directories(mac / "Applications/Thunderbird.app");
    if (c.in_home) std::filesystem::create_directories(mac / "home/Applications/Thunderbird.app");
    openTB(mac.f(), c.given.empty() ? "" : mac / c.given);
    EXPECT_EQ(replaceAll(mac.commands(), mac / "", "M/"), c.want_commands);
    EXPECT_EQ(mac.written(),
              c.hint
                  ? "  (Couldn't open it automatically — open Thunderbird from your Applications folder.)\n"
                  : "");
  }
}

TEST(OpenTest, OpenPathNamesTheFileWhenItFails) {
  FakeMac mac;
  // The kit file is not created here, yet the open command is still expected: unlike openTB,
  // openPath does not look for the file first.
  openPath(mac.f(), mac / "kit/zelvar.mcpb");
  EXPECT_EQ(mac.commands(), "open [" + mac / "kit/zelvar.mcpb" + "]\n");
  EXPECT_EQ(mac.written(), "");

  ScopedEnv fail("FAKE_OPEN_FAIL", "1");
  // The name contains an escape byte that would start a terminal control sequence. The hint must
  // show it as the visible text \x1b, and name the file without its folder.
  openPath(mac.f(), mac / "kit/zelvar\x1b[2J.mcpb");
  EXPECT_EQ(mac.written(),
            "  (Couldn't open it automatically — double-click zelvar\\x1b[2J.mcpb yourself.)\n");
}

TEST(FindMcpbTest, KitFolderThenWorkingDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "kit");
  std::filesystem::create_directories(dir / "empty-kit");
  std::filesystem::create_directories(dir / "cwd");
  const std::string old_cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is saved first and put back at the
  // end. The checks in between are EXPECTs, which carry on after a failure and so reach the
  // restoring line.
  std::filesystem::current_path(dir / "cwd");

  EXPECT_EQ(findMcpb(dir / "kit"), "");
  EXPECT_EQ(findMcpb(""), "");
  WriteFile(dir / "cwd/zelvar.mcpb", "x");
  WriteFile(dir / "kit/zelvar.mcpb", "x");
  // Both files exist now, so this shows that the kit folder wins. The next two lines show the
  // fallback to the working directory, for a kit folder without the file and for no kit folder.
  EXPECT_EQ(findMcpb(dir / "kit"), dir / "kit/zelvar.mcpb");
  EXPECT_EQ(findMcpb(dir / "empty-kit"), dir / "cwd/zelvar.mcpb");
  EXPECT_EQ(findMcpb(""), dir / "cwd/zelvar.mcpb");

  // Has to come before `dir` is destroyed, or the process would be left standing in a deleted
  // folder.
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace zc::onboard
