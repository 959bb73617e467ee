// The schedule command with a stand-in launchctl that records its calls and
// keeps "loaded" as a file, in a temporary home. What the agent's property
// list holds is read back with Python's plistlib.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::TempDir;

const std::string kFakeBin = std::string(ZC_FIXTURES) + "/../e2e/fakebin";

class ScheduleTest : public testing::Test {
 protected:
  // Only launchctl of the stand-ins: the others would shadow real tools.
  void SetUp() override {
    std::filesystem::create_symlink(kFakeBin + "/launchctl", bin_ / "launchctl");
    std::filesystem::copy_file(kFakeBin + "/record.sh", bin_ / "record.sh");
  }

  CliResult Cli(const std::vector<std::string>& args, bool with_launchctl = true,
                const std::map<std::string, std::string>& extra = {}) {
    return RunAs(ZC_BINARY, args, with_launchctl, extra);
  }

  CliResult RunAs(const std::string& binary, const std::vector<std::string>& args, bool with_launchctl = true,
                  const std::map<std::string, std::string>& extra = {}) {
    const std::string path = (with_launchctl ? bin_.path() + ":" : "") + "/usr/bin:/bin";
    std::map<std::string, std::string> env = {{"HOME", home_.path()},
                                              {"TZ", "UTC"},
                                              {"PATH", path},
                                              {"FAKE_LOG", bin_ / "calls"},
                                              {"FAKE_STATE", state_.path()}};
    for (const auto& [k, v] : extra) env[k] = v;
    return testutil::Run(binary, args, env);
  }

  // Sets a marker of the stand-in launchctl's state ("" for a bare file).
  void State(const std::string& name, const std::string& value = "") {
    testutil::WriteFile(state_ / name, value.empty() ? "" : value + "\n");
  }
  void ClearCalls() { std::filesystem::remove(bin_ / "calls"); }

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
            "EnvironmentVariables={\"ZELVAR_COLLECT_SCHEDULED\": \"1\"}\n"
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
  // The log is made before launchd opens it, for the user alone.
  struct stat log_st {};
  ASSERT_EQ(::lstat(Log().c_str(), &log_st), 0);
  EXPECT_EQ(log_st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home_ / "Library/Logs/Zelvar").c_str(), &log_st), 0);
  EXPECT_EQ(log_st.st_mode & 07777, 0700u);
  const std::string domain = "gui/" + std::to_string(getuid());
  // Nothing was loaded, so there is nothing to unload; the label is enabled
  // before it is loaded.
  EXPECT_EQ(Calls(), "launchctl [print] [" + domain + "/com.zelvar.collect]\nlaunchctl [enable] [" + domain +
                         "/com.zelvar.collect]\nlaunchctl [bootstrap] [" + domain + "] [" + Agent() + "]\n");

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
  EXPECT_TRUE(Calls().ends_with("launchctl [bootout] [" + domain +
                                "/com.zelvar.collect]\nlaunchctl [print] [" + domain +
                                "/com.zelvar.collect]\n"))
      << Calls();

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
      // What every run would fail on is refused at once.
      {{"schedule", "on", "--", "drop", "/nonexistent/Takeout/All mail.mbox", "--self", "a@b.c"},
       1,
       "cannot read /nonexistent/Takeout/All mail.mbox"},
      {{"schedule", "on", "--", "drop-thunderbird", "--source", "thunderbird:work"},
       1,
       "source \"thunderbird:work\" is new: pass --self"},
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

// A reload as launchd plays it: the old agent is let go (bootout repeated
// while the job stops, then waited for until launchd no longer lists it),
// the label enabled and the new agent loaded; what launchd says when it
// refuses reaches the user whole.
TEST_F(ScheduleTest, OnReloadsTheAgentOnlyOnceLaunchdHasLetTheOldOneGo) {
  const std::string label = "gui/" + std::to_string(getuid()) + "/com.zelvar.collect";
  const std::string print = "launchctl [print] [" + label + "]\n";
  const std::string bootout = "launchctl [bootout] [" + label + "]\n";
  const std::string load = "launchctl [enable] [" + label + "]\nlaunchctl [bootstrap] [gui/" +
                           std::to_string(getuid()) + "] [" + Agent() + "]\n";
  struct Case {
    std::string name;
    std::vector<std::string> markers;  // name or name=value, set once the first agent is loaded
    bool unloaded = false;             // the first agent was unloaded since (switched off, say)
    int status;
    std::string err_has;
    std::string calls;
  };
  const Case cases[] = {
      {"lets go at once", {}, false, 0, "", print + bootout + print + load},
      {"stays listed a moment", {"linger=2"}, false, 0, "", print + bootout + print + print + print + load},
      {"still stopping: 36 twice",
       {"busy=2"},
       false,
       0,
       "",
       print + bootout + bootout + bootout + print + load},
      {"left disabled", {"disabled"}, true, 0, "", print + load},
      {"never lets go",
       {"stuck"},
       false,
       1,
       "schedule: launchd still lists " + label + " 0.3 s after bootout",
       print + bootout + print + print + print + print},
      {"refuses to load",
       {"refuse"},
       false,
       1,
       "schedule: launchctl bootstrap: exit status 5 (Bootstrap failed: 5: Input/output error / Try "
       "re-running "
       "the command as root for richer errors.) — error 5 usually means the agent is still loaded",
       print + bootout + print + load},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_.path());
    std::filesystem::create_directories(state_.path());
    std::filesystem::remove(Agent());
    ASSERT_EQ(Cli({"schedule", "on", "--every", "15", "--", "drop-thunderbird", "--self", "a@b.c"}).status,
              0);
    for (const std::string& m : c.markers) {
      const size_t eq = m.find('=');
      State(m.substr(0, eq), eq == std::string::npos ? "" : m.substr(eq + 1));
    }
    if (c.unloaded) std::filesystem::remove(state_ / "loaded");
    ClearCalls();

    CliResult again = Cli({"schedule", "on", "--every", "30", "--", "drop-thunderbird", "--self", "a@b.c"},
                          true, {{"ZELVAR_TEST_LAUNCHD_WAIT_MS", "300"}});
    EXPECT_EQ(again.status, c.status) << again.err;
    if (c.err_has.empty()) {
      EXPECT_EQ(again.err, "");
    } else {
      EXPECT_NE(again.err.find(c.err_has), std::string::npos) << again.err;
    }
    // The poll count of a wait that runs out depends on the machine's pace.
    if (c.name == "never lets go") {
      EXPECT_EQ(Calls().rfind(print + bootout + print, 0), 0u) << Calls();
      EXPECT_EQ(Calls().find("bootstrap"), std::string::npos) << Calls();
    } else {
      EXPECT_EQ(Calls(), c.calls);
    }
    // The old agent's file stays until the old agent is gone.
    const bool rewritten = c.status == 0 || c.name == "refuses to load";
    EXPECT_NE(PlistByPython().find(rewritten ? "StartInterval=1800\n" : "StartInterval=900\n"),
              std::string::npos);
  }
}

// `schedule off` takes the file away whatever launchd says, so the agent
// cannot come back at the next login, and then says what launchd said.
TEST_F(ScheduleTest, OffRemovesTheAgentEvenWhenLaunchdKeepsTheJob) {
  ASSERT_EQ(Cli({"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c"}).status, 0);
  State("busy", "1000");
  CliResult off = Cli({"schedule", "off"}, true, {{"ZELVAR_TEST_LAUNCHD_WAIT_MS", "300"}});
  EXPECT_EQ(off.status, 1);
  EXPECT_FALSE(testutil::Exists(Agent()));
  EXPECT_NE(off.err.find("schedule: removed " + Agent() +
                         ", so the agent does not come back at the next login, "
                         "but launchd has not let it go: launchctl bootout: exit status 36 (Boot-out failed: "
                         "36: Operation now in progress)"),
            std::string::npos)
      << off.err;
  EXPECT_EQ(Cli({"schedule"}).out.rfind("no schedule", 0), 0u);
}

// Reloading the agent would stop the run it has going: while a collector
// is alive on the store, the schedule is left as it is.
TEST_F(ScheduleTest, OnLeavesTheAgentAloneWhileACollectionRuns) {
  const std::string boot_file = "/proc/sys/kernel/random/boot_id";
  if (!testutil::Exists(boot_file)) GTEST_SKIP() << "no boot id to stand for a running collector";
  const std::string db = home_ / "store/orvel.db";
  const std::vector<std::string> words = {
      "drop", testutil::Fixture("mbox/perceval-mbox_single.mbox"), "--self", "me@example.com", "--db", db};
  std::vector<std::string> on = {"schedule", "on", "--every", "60", "--"};
  on.insert(on.end(), words.begin(), words.end());
  ASSERT_EQ(Cli(on).status, 0);
  ASSERT_EQ(Cli(words).status, 0);
  const std::string before = testutil::ReadFile(Agent());

  // A run still open whose owner (this test process) is alive on this boot.
  std::string boot = testutil::ReadFile(boot_file);
  boot.erase(boot.find_last_not_of(" \n") + 1);
  CliResult py = testutil::Run(
      "/usr/bin/env",
      {"python3", "-c",
       "import sqlite3,sys\n"
       "c=sqlite3.connect(sys.argv[1])\n"
       "r=c.execute(\"INSERT INTO collect_runs (source_id, started_at) VALUES ('gmail:me@example.com', "
       "'2026-01-01T00:00:00Z')\").lastrowid\n"
       "c.execute('INSERT INTO collect_run_owners (run_id, pid, boot_id) VALUES (?,?,?)', (r, "
       "int(sys.argv[2]), "
       "sys.argv[3]))\n"
       "c.commit()\n",
       db, std::to_string(getpid()), boot},
      {});
  ASSERT_EQ(py.status, 0) << py.err;
  ClearCalls();

  std::vector<std::string> again = {"schedule", "on", "--every", "30", "--"};
  again.insert(again.end(), words.begin(), words.end());
  CliResult r = Cli(again);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelvar-collect: schedule: a collection is running (process " + std::to_string(getpid()) +
                       ", store " + db +
                       "); the schedule is left as it is: set it again once that run has finished\n");
  EXPECT_EQ(Calls(), "launchctl [print] [gui/" + std::to_string(getuid()) + "/com.zelvar.collect]\n");
  EXPECT_EQ(testutil::ReadFile(Agent()), before);

  // With the agent unloaded nothing can stop that run: the schedule is set.
  std::filesystem::remove(state_ / "loaded");
  EXPECT_EQ(Cli(again).status, 0);
  EXPECT_NE(PlistByPython().find("StartInterval=1800\n"), std::string::npos);
}

// The agent runs the program by the path the user ran, a link included;
// a program others could replace is refused, naming what lets them.
TEST_F(ScheduleTest, TheProgramIsThePathRunAndOnlyOneNoOtherUserCanReplace) {
  const bool root = geteuid() == 0;
  struct Case {
    std::string name;
    mode_t mode;
    gid_t group;          // (gid_t)-1: left as it is
    uid_t owner;          // (uid_t)-1: left as it is
    std::string err_has;  // empty: accepted
  };
  const gid_t keep_g = static_cast<gid_t>(-1);
  const uid_t keep_u = static_cast<uid_t>(-1);
  const Case cases[] = {
      {"own folder", 0755, keep_g, keep_u, ""},
      {"writable by everyone", 0777, keep_g, keep_u,
       "is writable by every user, who could replace the program"},
      {"sticky, as /tmp", 01777, keep_g, keep_u, ""},
      // nogroup is the own group of user nobody.
      {"writable by a group with others in it", 0775, 65534, keep_u,
       "is writable by the group \"nogroup\", whose other members could replace the program"},
      {"writable by root's group alone", 0775, 0, keep_u, ""},
      {"another user's folder", 0755, keep_g, 65534, "belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!root && (c.group != keep_g || c.owner != keep_u)) continue;  // needs the super-user to set up
    TempDir place;
    const std::string dir = place / "bin";
    std::filesystem::create_directories(dir);
    const std::string link = dir + "/zelvar-collect";
    std::filesystem::create_symlink(std::filesystem::canonical(ZC_BINARY), link);
    ASSERT_EQ(::lchown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    std::filesystem::remove(Agent());

    CliResult on = RunAs(link, {"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c"});
    if (c.err_has.empty()) {
      EXPECT_EQ(on.status, 0) << on.err;
      EXPECT_NE(PlistByPython().find("ProgramArguments=[\"" + link + "\", "), std::string::npos)
          << PlistByPython();
    } else {
      EXPECT_EQ(on.status, 1);
      EXPECT_EQ(on.err.rfind("zelvar-collect: schedule: \"" + dir + "\" " + c.err_has, 0), 0u) << on.err;
      EXPECT_FALSE(testutil::Exists(Agent()));
    }
    ::chown(dir.c_str(), getuid(), getgid());
    ::chmod(dir.c_str(), 0755);
  }
}

// A program that went away (an upgrade removes the versioned file) is
// named by `schedule`, not shown as merely loaded.
TEST_F(ScheduleTest, ShowSaysWhenTheAgentsProgramIsGone) {
  TempDir place;
  const std::string link = place / "zelvar-collect";
  std::filesystem::create_symlink(std::filesystem::canonical(ZC_BINARY), link);
  ASSERT_EQ(RunAs(link, {"schedule", "on", "--", "drop-thunderbird", "--self", "a@b.c"}).status, 0);
  EXPECT_EQ(Cli({"schedule"}).out.find("  program  "), std::string::npos);

  std::filesystem::remove(link);
  CliResult show = Cli({"schedule"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find(" (loaded)\n  program  " + link +
                          " does not exist: launchd cannot start it; set the schedule again"),
            std::string::npos)
      << show.out;

  testutil::WriteFile(link, "#!/bin/sh\n");
  ::chmod(link.c_str(), 0644);
  EXPECT_NE(Cli({"schedule"}).out.find("  program  " + link + " is not executable: "), std::string::npos);
}

// A scheduled run that fails before its run would be recorded still leaves
// a failed run with its error, which `status` and `schedule` show; a run
// from the terminal fails as before, leaving nothing.
TEST_F(ScheduleTest, AScheduledRunThatFailsEarlyLeavesAFailedRun) {
  const std::string db = home_ / "store/orvel.db";
  const std::map<std::string, std::string> scheduled = {{"ZELVAR_COLLECT_SCHEDULED", "1"}};

  // An export that was there when the agent was written and is gone now.
  const std::string mbox = home_ / "Takeout/All mail.mbox";
  std::filesystem::create_directories(home_ / "Takeout");
  testutil::WriteFile(mbox, testutil::ReadFile(testutil::Fixture("mbox/perceval-mbox_single.mbox")));
  const std::vector<std::string> drop = {"drop", mbox, "--self", "me@example.com", "--db", db};
  std::filesystem::remove(mbox);
  CliResult manual = Cli(drop);
  EXPECT_EQ(manual.status, 1);
  EXPECT_FALSE(testutil::Exists(db));
  CliResult run = Cli(drop, true, scheduled);
  EXPECT_EQ(run.status, 1);
  {
    testutil::StoreQuery q(db);
    EXPECT_EQ(
        q.Column("SELECT source_id || ' ' || status || ' ' || input_ref || ' ' || error FROM collect_runs"),
        "gmail:me@example.com failed " + mbox + " cannot read " + mbox + ": No such file or directory");
  }
  CliResult status = Cli({"status", "--db", db});
  EXPECT_NE(status.out.find("    last error: cannot read " + mbox), std::string::npos) << status.out;
}

// Apple Mail's folder read by a program without its own Full Disk Access
// grant, run as launchd runs the agent. The super-user reads any folder, so
// there the run is made as user nobody.
TEST_F(ScheduleTest, AScheduledAppleMailRunWithoutFullDiskAccessIsRecordedAndSaysWhatToGrant) {
  const std::string db = home_ / "store/orvel.db";
  std::filesystem::create_directories(home_ / "Library/Mail/V10/MailData");
  std::filesystem::create_directories(home_ / "store");

  CliResult on = Cli({"schedule", "on", "--", "drop-applemail", "--self", "me@example.com", "--db", db});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out.rfind("scheduled: zelvar-collect drop-applemail", 0), 0u) << on.out;
  const std::string program = std::filesystem::canonical(ZC_BINARY).string();
  EXPECT_NE(
      on.err.find("needs Full Disk Access of its own to read Apple Mail's store (the terminal's grant does "
                  "not carry over): in System Settings → Privacy & Security → Full Disk Access, click + "
                  "and add " +
                  program + "\n"),
      std::string::npos)
      << on.err;
  EXPECT_NE(
      on.err.find("\"Background Items Added\" notice for the agent; the schedule can also be switched off "
                  "there, under System Settings → General → Login Items\n"),
      std::string::npos)
      << on.err;

  std::string binary = ZC_BINARY;
  std::vector<std::string> args = {"drop-applemail", "--self", "me@example.com", "--db", db};
  if (geteuid() == 0) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(home_.path().c_str(), 65534, 65534), 0);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", ZC_BINARY});
    binary = "/usr/bin/setpriv";
    if (!testutil::Exists(binary)) GTEST_SKIP() << "no setpriv to run as another user";
  }
  ASSERT_EQ(::chmod((home_ / "Library/Mail").c_str(), 0), 0);
  std::map<std::string, std::string> env = {{"ZELVAR_COLLECT_SCHEDULED", "1"}};
  CliResult run = RunAs(binary, args, true, env);
  ::chmod((home_ / "Library/Mail").c_str(), 0755);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.err.find(" — a scheduled run needs Full Disk Access of its own (the terminal's grant does not "
                   "carry over to a program launchd starts): in System Settings → Privacy & Security → Full "
                   "Disk Access, click + and add " +
                   std::string(ZC_BINARY) + ";"),
      std::string::npos)
      << run.err;

  {
    testutil::StoreQuery q(db);
    EXPECT_EQ(q.Column("SELECT status FROM collect_runs"), "failed");
    EXPECT_NE(q.Column("SELECT error FROM collect_runs").find("Full Disk Access of its own"),
              std::string::npos);
  }
  CliResult show = Cli({"schedule"});
  EXPECT_NE(show.out.find(" failed +0 new, 0 dup — "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("(source applemail:me@example.com)\n"), std::string::npos) << show.out;
  CliResult status = Cli({"status", "--db", db});
  EXPECT_NE(status.out.find("applemail:me@example.com"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("last error: "), std::string::npos) << status.out;
}

}  // namespace
}  // namespace zc
