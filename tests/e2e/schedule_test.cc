// The schedule command with a stand-in launchctl that records its calls and
// keeps "loaded" as a file, in a temporary home. What the agent's property
// list holds is read back with Python's plistlib.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::TempDir;

class ScheduleTest : public testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteScript(
        bin_ / "launchctl",
        "printf 'launchctl' >>\"$FAKE_LOG\"\n"
        "for a in \"$@\"; do printf ' [%s]' \"$a\" >>\"$FAKE_LOG\"; done\n"
        "echo >>\"$FAKE_LOG\"\n"
        "case \"$1\" in\n"
        "  bootstrap) touch \"$FAKE_STATE/loaded\" ;;\n"
        "  bootout) [ -e \"$FAKE_STATE/loaded\" ] || { echo 'Boot-out failed: 3: No such process' >&2; "
        "exit 3; }; rm \"$FAKE_STATE/loaded\" ;;\n"
        "  print) [ -e \"$FAKE_STATE/loaded\" ] || exit 113 ;;\n"
        "  *) exit 64 ;;\n"
        "esac\n");
  }

  CliResult Cli(const std::vector<std::string>& args, bool with_launchctl = true) {
    const std::string path = (with_launchctl ? bin_.path() + ":" : "") + "/usr/bin:/bin";
    return testutil::Run(ZC_BINARY, args,
                         {{"HOME", home_.path()},
                          {"TZ", "UTC"},
                          {"PATH", path},
                          {"FAKE_LOG", bin_ / "calls"},
                          {"FAKE_STATE", state_.path()}});
  }

  std::string Calls() const {
    return testutil::Exists(bin_ / "calls") ? testutil::ReadFile(bin_ / "calls") : "";
  }
  std::string Agent() const { return home_ / "Library/LaunchAgents/com.zelvar.collect.plist"; }
  std::string Log() const { return home_ / "Library/Logs/Zelvar/collect.log"; }

  // The property list as Python's plistlib reads it, one "key=value" line
  // per entry (lists as one line of JSON).
  std::string PlistByPython() const {
    CliResult py = testutil::Run("/usr/bin/env",
                                 {"python3", "-c",
                                  "import json,plistlib,sys\n"
                                  "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                                  "for k in sorted(d): print(k+'='+json.dumps(d[k],ensure_ascii=False))\n",
                                  Agent()},
                                 {});
    EXPECT_EQ(py.status, 0) << py.err;
    return py.out;
  }

  TempDir home_;
  TempDir bin_;
  TempDir state_;
};

TEST_F(ScheduleTest, OnWritesTheAgentAndLoadsItShowListsItOffRemovesIt) {
  CliResult none = Cli({"schedule"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out.rfind("no schedule", 0), 0u) << none.out;

  CliResult on = Cli({"schedule", "on", "--every", "15", "--", "drop-thunderbird", "--self", "Me@Example.com",
                      "--server", "office365", "--source", "tb:a&b<c>"});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.err, "");
  EXPECT_EQ(
      on.out.rfind("scheduled: zelvar-collect drop-thunderbird --self Me@Example.com --server office365 "
                   "--source \"tb:a&b<c>\" every 15 min\n",
                   0),
      0u)
      << on.out;

  const std::string binary = std::filesystem::canonical(ZC_BINARY).string();
  EXPECT_EQ(PlistByPython(),
            "Label=\"com.zelvar.collect\"\n"
            "LowPriorityIO=true\n"
            "ProcessType=\"Background\"\n"
            "ProgramArguments=[\"" +
                binary +
                "\", \"drop-thunderbird\", \"--self\", \"Me@Example.com\", \"--server\", \"office365\", "
                "\"--source\", \"tb:a&b<c>\"]\n"
                "RunAtLoad=true\n"
                "StandardErrorPath=\"" +
                Log() + "\"\nStandardOutPath=\"" + Log() + "\"\nStartInterval=900\n");
  const std::string domain = "gui/" + std::to_string(getuid());
  EXPECT_EQ(Calls(), "launchctl [bootout] [" + domain + "/com.zelvar.collect]\nlaunchctl [bootstrap] [" +
                         domain + "] [" + Agent() + "]\n");

  CliResult show = Cli({"schedule"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out,
            "schedule: every 15 min \u2014 zelvar-collect drop-thunderbird --self Me@Example.com --server "
            "office365 "
            "--source \"tb:a&b<c>\"\n"
            "  agent    " +
                Agent() + " (loaded)\n  log      " + Log() + "\n  last run none yet (source tb:a&b<c>)\n");

  CliResult off = Cli({"schedule", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "schedule removed\n");
  EXPECT_FALSE(testutil::Exists(Agent()));
  EXPECT_TRUE(Calls().ends_with("launchctl [bootout] [" + domain + "/com.zelvar.collect]\n")) << Calls();

  CliResult again = Cli({"schedule", "off"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "no schedule to remove\n");
}

TEST_F(ScheduleTest, AScheduleShowsTheLastRunOfItsSource) {
  const std::string db = home_ / "store/orvel.db";
  const std::string mbox = testutil::Fixture("mbox/perceval-mbox_single.mbox");
  const std::vector<std::string> words = {"drop", mbox, "--self", "me@example.com", "--db", db};
  std::vector<std::string> on = {"schedule", "on", "--every", "60", "--"};
  on.insert(on.end(), words.begin(), words.end());
  ASSERT_EQ(Cli(on).status, 0);

  CliResult dropped = Cli(words);
  ASSERT_EQ(dropped.status, 0) << dropped.err;
  testutil::StoreQuery q(db);
  const std::string finished = q.Column("SELECT finished_at FROM collect_runs");
  const std::string added = q.Column("SELECT messages_new FROM collect_runs");

  CliResult show = Cli({"schedule"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("schedule: every 60 min"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("\n  last run " + finished + " ok +" + added +
                          " new, 0 dup (source gmail:me@example.com)\n"),
            std::string::npos)
      << show.out;
}

TEST_F(ScheduleTest, WordsThatCannotRunUnattendedAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_has;
  };
  const Case cases[] = {
      {{"schedule", "on", "--every", "15"}, 2, "name the command to run after --"},
      {{"schedule", "on", "--every", "2", "--", "drop-thunderbird", "--self", "a@b.c"}, 2, "--every takes"},
      {{"schedule", "on", "--every", "ten", "--", "drop-thunderbird", "--self", "a@b.c"}, 2, "--every takes"},
      {{"schedule", "on", "--", "status"}, 1, "only a collecting command can be scheduled"},
      {{"schedule", "on", "--", "onboard", "--self", "a@b.c"},
       1,
       "only a collecting command can be scheduled"},
      {{"schedule", "on", "--", "drop-thunderbird"}, 1, "pass --source, or --self"},
      {{"schedule", "on", "--", "drop-thunderbird", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c", "--list"}, 1, "leave out --list"},
      {{"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c", "--db", "rel.db"}, 1, "absolute path"},
      {{"schedule", "on", "--", "drop", "mail.mbox", "--self", "a@b.c"}, 1, "absolute path"},
      {{"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c", "--source", "x\ny"},
       1,
       "control character"},
      {{"schedule", "sometimes"}, 2, "unknown word"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_FALSE(testutil::Exists(Agent()));
    EXPECT_EQ(Calls(), "");
  }
}

TEST_F(ScheduleTest, WithoutLaunchctlItSaysSchedulingNeedsMacOS) {
  CliResult on = Cli({"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c"}, false);
  EXPECT_EQ(on.status, 1);
  EXPECT_NE(on.err.find("scheduling needs macOS"), std::string::npos) << on.err;
  EXPECT_FALSE(testutil::Exists(Agent()));
  CliResult off = Cli({"schedule", "off"}, false);
  EXPECT_EQ(off.status, 1);
  EXPECT_NE(off.err.find("scheduling needs macOS"), std::string::npos) << off.err;
}

TEST_F(ScheduleTest, AScheduledRunCutsItsOwnLogAndMarksWhereItBegins) {
  std::filesystem::create_directories(home_ / "Library/Logs/Zelvar");
  std::string old;
  for (int i = 0; old.size() < 5'000'000; ++i) old += "line " + std::to_string(i) + " of an earlier run\n";
  testutil::WriteFile(Log(), old);

  CliResult run = testutil::Run(
      "/bin/sh", {"-c", "exec \"$0\" drop-thunderbird --self a@b.c >>\"$1\" 2>&1", ZC_BINARY, Log()},
      {{"HOME", home_.path()}, {"TZ", "UTC"}});
  EXPECT_EQ(run.status, 1);  // no Thunderbird here
  const std::string log = testutil::ReadFile(Log());
  // What is kept is the last megabyte of the old log from a line's start.
  std::string tail = old.substr(old.size() - 1'000'000);
  tail.erase(0, tail.find('\n') + 1);
  ASSERT_EQ(log.rfind(tail, 0), 0u);
  const std::string rest = log.substr(tail.size());
  EXPECT_EQ(rest.rfind("\u2014 ", 0), 0u) << rest;
  EXPECT_NE(rest.find("Z drop-thunderbird\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("no Thunderbird profile"), std::string::npos) << rest;

  // A run whose output goes elsewhere leaves the log alone.
  CliResult plain = Cli({"drop-thunderbird", "--self", "a@b.c"});
  EXPECT_EQ(testutil::ReadFile(Log()), log);
  EXPECT_EQ(plain.out.find("\u2014 "), std::string::npos);
}

}  // namespace
}  // namespace zc
