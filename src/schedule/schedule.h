#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Keeping the store current by itself: a per-user launchd agent that runs
// one collecting command at an interval. This module owns the agent's
// property list (written, read back), the launchctl calls that load and
// unload it, and the log the agent's runs write to.
namespace zc::schedule {

// The agent's label, and so the name of its property list.
inline constexpr char kLabel[] = "com.zelvar.collect";

// The shortest and longest interval a schedule may have, in minutes.
inline constexpr int64_t kMinMinutes = 5;
inline constexpr int64_t kMaxMinutes = 7 * 24 * 60;

// The log of scheduled runs is cut back to its last kLogKeep bytes when a
// run starts and finds it larger than kLogMax.
inline constexpr int64_t kLogMax = 4 * 1000 * 1000;
inline constexpr int64_t kLogKeep = 1000 * 1000;

// What the agent runs and when.
struct Agent {
  std::vector<std::string> Args;  // the program's absolute path, then the command words
  int64_t EverySeconds = 0;       // StartInterval
  std::string LogPath;            // standard output and error of each run
};

// <home>/Library/LaunchAgents/<kLabel>.plist
std::string AgentPath(const std::string& home);
// <home>/Library/Logs/Zelvar/collect.log
std::string LogPath(const std::string& home);

// The agent's property list: the label, the arguments, StartInterval,
// RunAtLoad, low-priority I/O, the background process type, the log and
// the environment variable that marks its runs (kScheduledEnv).
// Every string is escaped for XML; `agent` must hold no control characters
// but tab (checkArgs says so first).
std::string AgentPlist(const Agent& agent);

// An error naming the first argument that a property list cannot carry (a
// control character other than tab, or bytes that are not UTF-8):
// "argument <q> cannot be scheduled: ...".
ErrorOr<void> CheckArgs(const std::vector<std::string>& args);

// Reads back a property list this module wrote: the arguments, the
// interval and the log. Errors: "not a schedule this program wrote: ...".
ErrorOr<Agent> ParseAgentPlist(std::string_view text);

// True when launchctl can be found on PATH.
bool LaunchctlAvailable();

// The environment variable the agent sets for the runs it starts, so a run
// knows it is the scheduled one (kScheduledValue).
inline constexpr char kScheduledEnv[] = "ZELVAR_COLLECT_SCHEDULED";
inline constexpr char kScheduledValue[] = "1";

// Unloads an agent of the label that is loaded and waits, bounded, until
// launchd no longer lists it: bootout is repeated while launchd says the
// job is still stopping (exit 36), then `launchctl print` is asked until it
// no longer finds the label. An agent that was not loaded is fine. Errors:
// "launchctl bootout: ..." with what launchctl said, or "launchd still
// lists <label> <n> s after bootout (...)".
ErrorOr<void> Unload(uid_t uid);

// Writes the property list (into a temporary file in the same folder, then
// renamed over the name, never through a link), after unloading an agent of
// the same label (Unload; when that fails nothing is written), enables the
// label (one left disabled cannot be loaded) and loads the new agent into
// the user's GUI domain. Errors: "write <path>: ...", Unload's, and
// "launchctl bootstrap: ..." with every line launchctl printed and, for
// its error 5, the usual causes.
ErrorOr<void> Install(const std::string& home, uid_t uid, const Agent& agent);

// Removes the agent's property list whatever launchd says, so it cannot
// come back at the next login, and unloads it when loaded. `removed` is
// false when there was neither a file nor a loaded agent. Errors:
// "remove <path>: ..." (nothing else is tried then), or Unload's error once
// the file is gone.
ErrorOr<void> Remove(const std::string& home, uid_t uid, bool* removed);

// Whether `path` can be replaced by someone other than the user `uid` (and
// the super-user): the error names the first file or folder that allows it.
// Every folder from the root down to the program, along every symbolic
// link on the way, and the program itself must be owned by the user or by
// root and writable by no one else. A folder writable by others passes
// only with the sticky bit set (as /tmp has), where no one may rename or
// remove what another owns. Writable by its group passes only when that
// group has no member but the user and root (the user's own group, or
// macOS's admin group on a Mac with one administrator).
ErrorOr<void> CheckProgramSafe(const std::string& path, uid_t uid);

// What is wrong with the agent's program at `path` for launchd to start
// it: "does not exist", "is not a file", "is not executable"; empty when
// nothing is.
std::string ProgramProblem(const std::string& path);

// Whether launchd has the agent loaded in the user's GUI domain.
bool Loaded(uid_t uid);

// When the file at `path` is the one open as descriptor `fd` and holds more
// than `max` bytes, cuts it back to its last `keep` bytes, starting at a line.
// Errors are the file system's, with the step named.
ErrorOr<void> CutLog(int fd, const std::string& path, int64_t max, int64_t keep);

}  // namespace zc::schedule
