/*
 * Runs small shell scripts from a temporary folder and checks what is reported about them.
 * RunCommand fills a CommandResult whose Failure text is empty on success, while CommandOutput and
 * RunAttached return an error instead; the wording of RunAttached's errors matches Failure. The
 * tests that measure time allow 10 seconds, well under the 30 that their sleeping scripts would
 * take, so waiting for such a child to end by itself fails the test.
 */
#include "util/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testutil/testutil.h"

namespace zc::util {
namespace {

using std::chrono::milliseconds;
using testutil::TempDir;
using testutil::WriteScript;

// The steady clock is used because a change of the system time cannot distort it.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(RunCommandTest, CapturesOutputAndJudgesExitStatus) {
  TempDir dir;
  // The first argument becomes the exit status, or 0 when there is none.
  WriteScript(dir / "both", "echo out; echo err >&2; exit \"${1:-0}\"\n");
  struct Case {
    std::vector<std::string> args;
    bool combine;
    std::string want_out, want_failure;
    int want_status;
    bool stderr_only = false;
  };
  // By default the error stream stays out of Output; combining adds it, and stderr_only keeps
  // nothing else. Output is filled even when the exit status makes the run a failure.
  const Case cases[] = {
      {{}, false, "out\n", "", 0},
      {{}, true, "out\nerr\n", "", 0},
      {{"3"}, false, "out\n", "exit status 3", 3},
      {{"255"}, true, "out\nerr\n", "exit status 255", 255},
      {{"4"}, false, "err\n", "exit status 4", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "combine=" << c.combine << " stderr_only=" << c.stderr_only
                                    << " args=" << c.args.size());
    CommandOptions opts;
    opts.CombineStderr = c.combine;
    opts.StderrOnly = c.stderr_only;
    CommandResult r = RunCommand(dir / "both", c.args, opts);
    EXPECT_EQ(r.Output, c.want_out);
    EXPECT_EQ(r.Failure, c.want_failure);
    EXPECT_EQ(r.ExitStatus, c.want_status);
    EXPECT_EQ(r.ok(), c.want_failure.empty());
    EXPECT_FALSE(r.TimedOut);
  }
}

TEST(RunCommandTest, ArgumentsReachTheCommandUntouchedByAnyShell) {
  TempDir dir;
  // "$@" passes each argument on as one word, and the brackets make even an empty one visible as
  // [].
  WriteScript(dir / "args", "printf '[%s]\\n' \"$@\"\n");
  // A shell would alter each of these: split at the blank, drop the empty one, run the touch, end
  // the command at the semicolon, open a quote, or expand the star to file names.
  const std::vector<std::string> args = {"a b", "", "$(touch " + (dir / "pwned") + ")", "x;y", "'q\"", "*"};
  auto out = CommandOutput(dir / "args", args);
  ASSERT_TRUE(out) << out.error().Message();
  std::string want;
  for (const std::string& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(*out, want);
  EXPECT_FALSE(testutil::Exists(dir / "pwned"));
}

TEST(RunCommandTest, FindsCommandsThroughPathAndNamesOnesItCannotStart) {
  TempDir dir;
  WriteScript(dir / "zc-probe-tool", "echo found\n");
  testutil::WriteFile(dir / "zc-not-executable", "#!/bin/sh\necho no\n");
  testutil::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");

  auto out = CommandOutput("zc-probe-tool", {});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "found\n");

  CommandResult missing = RunCommand("zc-no-such-tool-anywhere", {});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.Failure, "exec: \"zc-no-such-tool-anywhere\": executable file not found in $PATH");
  // -1 means there is no exit status to report, here because nothing was started. Death by a
  // signal gives the same value.
  EXPECT_EQ(missing.ExitStatus, -1);

  CommandResult denied = RunCommand(dir / "zc-not-executable", {});
  EXPECT_FALSE(denied.ok());
  // Just the start of the text is checked; the reason that follows it is left open.
  EXPECT_EQ(denied.Failure.rfind("exec: \"" + (dir / "zc-not-executable") + "\": ", 0), 0u) << denied.Failure;
}

TEST(RunCommandTest, StandardInputIsEmptyUnlessAskedFor) {
  TempDir dir;
  WriteScript(dir / "readin", "cat; echo end\n");
  CommandOptions opts;
  // cat returns only at the end of its input, so input that stayed open would hang the script. The
  // limit turns such a hang into a failed test.
  opts.TimeLimit = milliseconds(5000);
  CommandResult r = RunCommand(dir / "readin", {}, opts);
  EXPECT_TRUE(r.ok()) << r.Failure;
  EXPECT_EQ(r.Output, "end\n");
}

TEST(RunCommandTest, TimeLimitKillsTheCommandAndWhatItStarted) {
  TempDir dir;
  // The background child would leave a mark two seconds later if it survived.
  WriteScript(dir / "hang", "( sleep 2; echo alive > \"$1\" ) &\necho started\nsleep 30\n");
  CommandOptions opts;
  opts.TimeLimit = milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand(dir / "hang", {dir / "mark"}, opts);
  EXPECT_LT(SecondsSince(start), 10.0);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Failure, "timed out after 1s (killed)");
  // What was written before the kill is still handed over.
  EXPECT_EQ(r.Output, "started\n");
  // The kill comes about one second after the start, so this wait reaches about 3.5 seconds, well
  // past the two at which the child would have left its mark.
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_FALSE(testutil::Exists(dir / "mark"));
}

TEST(RunCommandTest, CommandThatEndsInTimeIsNotBlamedForWhatHoldsItsOutput) {
  TempDir dir;
  // The command exits at once, but a background child keeps the output open.
  WriteScript(dir / "lingers", "sleep 30 &\necho done\n");
  CommandOptions opts;
  opts.TimeLimit = milliseconds(2000);
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand(dir / "lingers", {}, opts);
  EXPECT_LT(SecondsSince(start), 10.0);
  // The script's own exit decides the result. Waiting for its output to end would last as long as
  // the child's sleep and could run into the time limit.
  EXPECT_TRUE(r.ok()) << r.Failure;
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Output, "done\n");
}

TEST(RunCommandTest, EndlessOutputIsCutOffWithOrWithoutTimeLimit) {
  TempDir dir;
  WriteScript(dir / "endless", "while :; do echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy; done\n");
  // A limit of 0 means none, so the first round shows that the size limit works alone. In the
  // second the size is reached long before 10 seconds, and the failure must name the size, not the
  // time.
  for (int limit_ms : {0, 10000}) {
    SCOPED_TRACE(limit_ms);
    CommandOptions opts;
    opts.MaxOutput = 1000;
    opts.TimeLimit = milliseconds(limit_ms);
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = RunCommand(dir / "endless", {}, opts);
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(r.Failure, "output larger than 1000 bytes (killed)");
    // The surplus is dropped, so the output kept is exactly as long as the limit.
    EXPECT_EQ(r.Output.size(), 1000u);
    EXPECT_FALSE(r.TimedOut);
  }
}

TEST(RunCommandTest, OutputOfExactlyTheLimitIsKept) {
  TempDir dir;
  WriteScript(dir / "ten", "printf 0123456789\n");
  CommandOptions opts;
  // The limit is the largest size allowed, not the first one refused: ten bytes pass, an eleventh
  // would not.
  opts.MaxOutput = 10;
  CommandResult r = RunCommand(dir / "ten", {}, opts);
  EXPECT_TRUE(r.ok()) << r.Failure;
  EXPECT_EQ(r.Output, "0123456789");
}

TEST(RunCommandTest, DeathBySignalIsAFailure) {
  TempDir dir;
  // $$ is the script's own process id, so it ends itself before the last echo.
  WriteScript(dir / "selfkill", "echo before\nkill -TERM $$\necho after\n");
  CommandResult r = RunCommand(dir / "selfkill", {});
  EXPECT_EQ(r.Failure, "signal: terminated");
  EXPECT_EQ(r.Output, "before\n");
  EXPECT_EQ(r.ExitStatus, -1);
}

TEST(RunAttachedTest, ReportsExitStatusAndStartFailures) {
  TempDir dir;
  WriteScript(dir / "touch-and-exit", "touch \"$1\"; exit \"$2\"\n");
  EXPECT_TRUE(RunAttached(dir / "touch-and-exit", {dir / "a", "0"}));
  // The file proves that the script ran and received its arguments, which a mere success would not
  // show.
  EXPECT_TRUE(testutil::Exists(dir / "a"));

  auto failed = RunAttached(dir / "touch-and-exit", {dir / "b", "2"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 2");

  auto missing = RunAttached("zc-no-such-tool-anywhere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"zc-no-such-tool-anywhere\": executable file not found in $PATH");

  WriteScript(dir / "hang", "sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  // The third argument is the time limit, which the calls above leave out. The message gives 200
  // ms as "200ms", while RunCommand's 1000 ms reads "1s".
  auto hung = RunAttached(dir / "hang", {}, milliseconds(200));
  EXPECT_LT(SecondsSince(start), 10.0);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "timed out after 200ms (killed)");
}

}  // namespace
}  // namespace zc::util
