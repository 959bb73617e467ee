#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace zc::util {

// Child processes. A command is found by name through PATH and started with
// its arguments as separate items; no shell ever sees them.

// How much of a child's output is kept unless the caller says otherwise.
inline constexpr size_t kDefaultMaxOutput = 1 << 20;

struct CommandOptions {
  // Capture standard error into the same stream as standard output. When
  // false, the child's standard error goes to /dev/null.
  bool CombineStderr = false;
  // Capture standard error alone; standard output goes to /dev/null. For a
  // tool whose standard output is chatter and whose reasons go to its error.
  bool StderrOnly = false;
  // Zero: wait as long as the command runs. Otherwise the command runs in a
  // process group of its own, and when the limit passes that whole group
  // (the command and whatever it started) is killed.
  std::chrono::milliseconds TimeLimit{0};
  // A command that prints more than this is killed and counts as failed, so
  // a tool that prints without end cannot use up memory.
  size_t MaxOutput = kDefaultMaxOutput;
  // Standard input is /dev/null unless this is set.
  bool InheritStdin = false;
};

struct CommandResult {
  // What the command printed (at most MaxOutput bytes).
  std::string Output;
  // The exit status when the command ended by itself; -1 otherwise.
  int ExitStatus = -1;
  bool TimedOut = false;
  // Empty when the command ran and exited with status 0. Otherwise why it
  // failed: "exit status N", "signal: <name>", "exec: \"<name>\": <reason>"
  // when it could not be started, "timed out after <limit> (killed)", or
  // "output larger than <N> bytes (killed)".
  std::string Failure;

  bool ok() const { return Failure.empty(); }
};

// Starts `name` with `args`, captures its output and waits for it (within
// the time limit). Never throws; every problem ends up in Failure.
CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         const CommandOptions& opts = {});

// The command's output, or an error whose message is the Failure text.
ErrorOr<std::string> CommandOutput(const std::string& name, const std::vector<std::string>& args,
                                   const CommandOptions& opts = {});

// Starts `name` with `args` on this process's own standard input, output and
// error, and waits for it. The error's message is the Failure text.
ErrorOr<void> RunAttached(const std::string& name, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit = std::chrono::milliseconds{0});

}  // namespace zc::util
