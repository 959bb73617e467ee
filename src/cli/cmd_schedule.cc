/*
 * Sets, removes and shows the launchd agent that runs one collecting command at an interval.
 * cmdSchedule chooses the path by its first word. Setting a schedule checks the words, the source,
 * the program's place and any running collection before schedule::Install, so a refusal leaves the
 * schedule in place as it was. Showing one parses the agent's plist back into words and looks up
 * the last run in the store those words lead to. markScheduledRun belongs to the runs themselves:
 * it trims and marks the log when standard output is that log.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/collect_flags.h"
#include "collect/collect.h"
#include "schedule/schedule.h"
#include "store/store.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/self.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::cli {
namespace {

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Exits with status 2 after the usage text. The message may repeat words as typed, hence
// util::Shown.
[[noreturn]] void usageError(const std::string& msg) {
  std::fputs(("zelvar-collect: " + util::Shown(msg) + "\n").c_str(), stderr);
  std::fputs(
      "usage: zelvar-collect schedule on --every <minutes> -- drop-thunderbird --self you@example.com\n"
      "       zelvar-collect schedule off\n"
      "       zelvar-collect schedule\n",
      stderr);
  std::exit(2);
}

// For the subcommands, which cannot go on without a home. markScheduledRun asks util::HomeDir
// itself, because a missing home must not end a collecting run.
std::string homeDir() {
  std::optional<std::string> home = util::HomeDir();
  if (!home) Fatal("$HOME is not defined");
  return *home;
}

void requireLaunchctl() {
  if (!schedule::LaunchctlAvailable()) {
    Fatal("scheduling needs macOS: launchctl was not found, so there is no launchd to run the collection");
  }
}

// The command words as a person would type them, for the listing.
std::string commandLine(const std::vector<std::string>& words) {
  std::string out = "zelvar-collect";
  for (const std::string& w : words) {
    // An empty word, or one with blanks or shell characters, is quoted so that its bounds stay
    // visible: the word "my mail.mbox" would otherwise read as two. This is for display only; the
    // agent gets the words as a list.
    const bool plain = !w.empty() && w.find_first_of(" \t\"'\\$`*?;&|<>()") == std::string::npos;
    out += ' ';
    out += plain ? util::Shown(w) : util::Quote(w);
  }
  return out;
}

// A run of a new source needs --self to register it; a schedule without
// it would fail at every run.
void requireKnownSource(const CollectTarget& target) {
  const std::string is_new = "schedule: source " + util::Quote(target.SourceID) +
                             " is new: pass --self with your own address(es) so direction (in/out) can be "
                             "inferred";
  if (!util::Exists(target.DB)) Fatal(is_new);
  auto s = store::OpenReadOnly(target.DB);
  if (!s) Fatal(openStoreError(s.error()));
  auto addrs = store::SourceSelfAddrs(*s, target.SourceID);
  if (!addrs) Fatal("read sources: " + addrs.error().Message());
  (void)s->Close();
  // No value means the source is not registered, the same case as a missing store above. An empty
  // list means it is registered but has no addresses, which gets its own message.
  if (!*addrs) Fatal(is_new);
  if ((*addrs)->empty()) {
    Fatal("schedule: source " + util::Quote(target.SourceID) +
          " has no self addresses on record: pass --self");
  }
}

// Ends through Fatal when the agent is loaded and a collector is running on
// the store of the schedule in place or of `target`. (An agent that is not
// loaded has no run to stop.)
void refuseWhileCollecting(const std::string& home, const CollectTarget& target) {
  // The new target's store comes first; the old schedule's store is added only when it differs, so
  // the same path is not opened twice. With no agent file, or one that does not parse, only the
  // target's store is looked at.
  std::vector<std::string> stores{target.DB};
  if (auto text = util::ReadFile(schedule::AgentPath(home))) {
    if (auto old = schedule::ParseAgentPlist(*text)) {
      // Args[0] is the program itself, as scheduleOn puts it there; the command words start after
      // it.
      const std::vector<std::string> old_words(old->Args.begin() + 1, old->Args.end());
      if (auto t = findCollectTarget(old_words); t && t->DB != target.DB) stores.push_back(t->DB);
    }
  }
  for (const std::string& db : stores) {
    if (!util::InfoOf(db).IsRegular()) continue;
    auto s = store::OpenReadOnly(db);
    if (!s) continue;  // a store that cannot be read has no run to stop
    auto pid = store::LiveCollector(*s);
    (void)s->Close();
    // pid is tested twice: the lookup must have succeeded, and it must have found a process.
    // Whether the agent is loaded is asked last, only once there is a live collector.
    if (pid && *pid && schedule::Loaded(getuid())) {
      Fatal("schedule: a collection is running (process " + std::to_string(**pid) + ", store " + db +
            "); the schedule is left as it is: set it again once that run has finished");
    }
  }
}

// 900 gives "15 min". An interval that is not whole minutes, such as 90, stays "90 s" instead of
// being rounded down to 1 min.
std::string minutesText(int64_t seconds) {
  if (seconds % 60 != 0) return std::to_string(seconds) + " s";
  return std::to_string(seconds / 60) + " min";
}

void scheduleOn(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  std::vector<std::string> words;
  bool after_dashes = false;
  for (const std::string& a : args) {
    // Only the first "--" divides the line; a later one belongs to the command. So "--every 30 --
    // a -- b" gives the flags "--every 30" and the words "a -- b".
    if (!after_dashes && a == "--") {
      after_dashes = true;
    } else if (after_dashes) {
      words.push_back(a);
    } else {
      flags.push_back(a);
    }
  }
  FlagSet fs("schedule on");
  const std::string* every = fs.String("every", "15", "minutes between two runs");
  fs.Parse(flags);
  // A command typed before the "--" ends up here as a positional argument.
  if (!fs.Args().empty()) usageError("schedule on: put the command to run after --");
  if (words.empty()) usageError("schedule on: name the command to run after --");

  char* end = nullptr;
  const long long minutes = std::strtoll(every->c_str(), &end, 10);
  // For "15m" end stops at the "m", so it is refused. An empty value would parse as 0 with nothing
  // left over, hence its own test. A number too large for long long comes back as LLONG_MAX and is
  // left to the upper bound.
  if (every->empty() || *end != '\0' || minutes < schedule::kMinMinutes || minutes > schedule::kMaxMinutes) {
    usageError("schedule on: --every takes a number of minutes from " +
               std::to_string(schedule::kMinMinutes) + " to " + std::to_string(schedule::kMaxMinutes) +
               " (got " + *every + ")");
  }

  // The words are checked as the command itself would check them, before
  // anything is written, and so is what each run would meet first.
  const CollectTarget target = collectTarget(words);
  if (auto r = schedule::CheckArgs(words); !r) Fatal(r.error().Message());
  if (!target.File.empty()) {
    if (auto r = collect::RequireRegularFile(target.File); !r) Fatal("schedule: " + r.error().Message());
  }
  // With --self among the words the first run can register the source, so the store need not know
  // it yet.
  if (target.Self.empty()) requireKnownSource(target);

  requireLaunchctl();
  const std::string home = homeDir();
  // This path becomes the first argument of the agent. If the program is moved later, launchd no
  // longer finds it, which scheduleShow reports.
  const std::optional<std::string> self = util::ExecutablePath();
  if (!self) Fatal("schedule: cannot tell where this program lives; run it by its full path");
  // launchd will start whatever file is at this path with nobody watching, so a place that others
  // can change is refused.
  if (auto r = schedule::CheckProgramSafe(*self, getuid()); !r) {
    Fatal("schedule: " + r.error().Message() +
          "; put zelvar-collect where only you and the system can change it, and run it from there");
  }

  schedule::Agent agent;
  agent.Args.push_back(*self);
  agent.Args.insert(agent.Args.end(), words.begin(), words.end());
  // --every 15 is stored as 900.
  agent.EverySeconds = minutes * 60;
  agent.LogPath = schedule::LogPath(home);
  // The earlier check saw the words alone; this one also covers the program path now in front of
  // them.
  if (auto r = schedule::CheckArgs(agent.Args); !r) Fatal(r.error().Message());

  // Unloading the agent stops a run it has going: the old schedule stays
  // until that run has finished.
  refuseWhileCollecting(home, target);

  // Goes to standard error, so standard output holds only the result, and comes before the
  // install, so it is seen even if that fails.
  if (target.Command == "drop-applemail") {
    std::fputs(("zelvar-collect: note: launchd runs " + util::Shown(*self) +
                " by itself, and so it needs Full Disk Access of its own to read Apple Mail's store (the "
                "terminal's grant does not carry over): in System Settings → Privacy & Security → Full Disk "
                "Access, click + and add " +
                util::Shown(*self) +
                "\nzelvar-collect: note: macOS shows a \"Background Items Added\" notice for the agent; the "
                "schedule can also be switched off there, under System Settings → General → Login Items\n")
                   .c_str(),
               stderr);
  }

  if (auto r = schedule::Install(home, getuid(), agent); !r) Fatal("schedule: " + r.error().Message());

  writeOut("scheduled: " + commandLine(words) + " every " + minutesText(agent.EverySeconds) + "\n");
  writeOut("  agent  " + util::Shown(schedule::AgentPath(home)) + "\n");
  writeOut("  log    " + util::Shown(agent.LogPath) + "\n");
  writeOut("  source " + util::Shown(target.SourceID) + "\n");
}

void scheduleOff() {
  requireLaunchctl();
  const std::string home = homeDir();
  // Remove sets this even when it fails, which tells two failures apart: false means the agent
  // file was not removed, true that it is gone but launchd still holds the agent. Finding no
  // schedule at all is not an error.
  bool removed = false;
  if (auto r = schedule::Remove(home, getuid(), &removed); !r) {
    if (!removed) Fatal("schedule: " + r.error().Message());
    Fatal("schedule: removed " + schedule::AgentPath(home) +
          ", so the agent does not come back at the next login, but launchd has not let it go: " +
          r.error().Message());
  }
  writeOut(removed ? "schedule removed\n" : "no schedule to remove\n");
}

void scheduleShow() {
  const std::string home = homeDir();
  const std::string path = schedule::AgentPath(home);
  auto text = util::ReadFile(path);
  if (!text) {
    // A failed read means "no schedule" only when there is no file; one that exists but cannot be
    // read is an error.
    if (util::Exists(path)) Fatal("schedule: " + text.error().Message());
    writeOut("no schedule — set one with `zelvar-collect schedule on --every 15 -- drop-thunderbird --self " +
             std::string(kExampleAddr) + "`\n");
    return;
  }
  auto agent = schedule::ParseAgentPlist(*text);
  if (!agent) Fatal("schedule: " + util::Shown(path) + ": " + agent.error().Message());
  const std::vector<std::string> words(agent->Args.begin() + 1, agent->Args.end());

  std::string loaded = "launchctl not found";
  if (schedule::LaunchctlAvailable()) loaded = schedule::Loaded(getuid()) ? "loaded" : "not loaded";
  writeOut("schedule: every " + minutesText(agent->EverySeconds) + " — " + commandLine(words) + "\n");
  writeOut("  agent    " + util::Shown(path) + " (" + loaded + ")\n");
  // An empty string means that nothing is wrong with the program.
  if (const std::string problem = schedule::ProgramProblem(agent->Args[0]); !problem.empty()) {
    writeOut("  program  " + util::Shown(agent->Args[0]) + " " + problem +
             ": launchd cannot start it; set the schedule again with `schedule on` from where zelvar-collect "
             "is now\n");
  }
  if (!agent->LogPath.empty()) writeOut("  log      " + util::Shown(agent->LogPath) + "\n");

  const CollectTarget target = collectTarget(words);
  std::string last = "none yet";
  // Until a first run has created the store there is nothing to open, and "none yet" stands.
  if (util::Exists(target.DB)) {
    auto s = store::OpenReadOnly(target.DB);
    if (!s) Fatal("open store: " + s.error().Message());
    auto run = store::LastRun(*s, target.SourceID);
    if (!run) Fatal("read runs: " + run.error().Message());
    if (*run) {
      const store::RunRecord& r = **run;
      // A run without a finish time is shown by its start, and one without a status as "running".
      // A finished run with status "ok", 3 new and 40 duplicates reads "<finish time> ok +3 new,
      // 40 dup".
      const std::string at = r.FinishedAt.empty() ? r.StartedAt : r.FinishedAt;
      last = at + " " + (r.Status.empty() ? "running" : r.Status) + " +" + std::to_string(r.New) + " new, " +
             std::to_string(r.Dup) + " dup";
      // Only the first line of the error is shown, cut to 200, to keep the listing to one line per
      // entry. Without a line break, find gives npos and substr takes the whole text.
      if (!r.Error.empty())
        last += " — " + util::Shown(util::CutText(r.Error.substr(0, r.Error.find('\n')), 200));
    }
  }
  writeOut("  last run " + last + " (source " + util::Shown(target.SourceID) + ")\n");
}

}  // namespace

// Puts a dated line with `word` into the log at the start of a run. Does nothing when there is no
// home or when standard output is some other file or a terminal, so a run started by hand prints
// no such line.
void markScheduledRun(const std::string& word) {
  const std::optional<std::string> home = util::HomeDir();
  if (!home) return;
  const std::string log = schedule::LogPath(*home);
  if (!util::InfoOfFd(STDOUT_FILENO).SameFile(util::InfoOf(log))) return;
  // CutLog works on the descriptor, beneath stdio's buffer: text still held there would be written
  // only after the cut.
  std::fflush(stdout);
  // A log that cannot be cut only grows; the run itself matters more.
  (void)schedule::CutLog(STDOUT_FILENO, log, schedule::kLogMax, schedule::kLogKeep);
  writeOut("— " + util::FormatRFC3339(util::Now()) + " " + word + "\n");
  // Flushed at once, so the mark is in the log even if the run ends abruptly.
  std::fflush(stdout);
}

void cmdSchedule(const std::vector<std::string>& args) {
  // Before anything is shown or checked: without launchd there is nothing to set.
  requireLaunchctl();
  if (args.empty()) {
    scheduleShow();
    return;
  }
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "on") {
    scheduleOn(rest);
  } else if (sub == "off") {
    // A stray word is refused before anything is removed.
    if (!rest.empty()) usageError("schedule off takes no arguments");
    scheduleOff();
  } else if (sub == "-h" || sub == "--help" || sub == "-help") {
    // Asking for help takes the same way as a mistake: standard error and status 2.
    usageError("schedule: keeps the store current by running one collecting command at an interval");
  } else {
    usageError("schedule: unknown word " + util::Quote(sub) + " (on, off, or nothing to show the schedule)");
  }
}

}  // namespace zc::cli
