// A run the launchd agent started: it leaves a failed run record whatever
// ends it before its run is recorded, since no one reads its terminal.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/collect_flags.h"
#include "collect/collect.h"
#include "schedule/schedule.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/self.h"

namespace zc::cli {
namespace {

struct ScheduledRun {
  std::optional<CollectTarget> target;  // set for a scheduled run of a collecting command
  bool run_begun = false;               // the collect sequence recorded a run itself
  bool recording = false;
};

ScheduledRun& scheduled() {
  static ScheduledRun s;
  return s;
}

}  // namespace

bool isScheduledRun() {
  const char* v = std::getenv(schedule::kScheduledEnv);
  if (v != nullptr && std::string_view(v) == schedule::kScheduledValue) return true;
  // An agent written before it set the variable is known by its log.
  const std::optional<std::string> home = util::HomeDir();
  return home && util::InfoOfFd(STDOUT_FILENO).SameFile(util::InfoOf(schedule::LogPath(*home)));
}

void watchScheduledRun(const std::string& word, const std::vector<std::string>& args) {
  if (!isScheduledRun()) return;
  std::vector<std::string> words{word};
  words.insert(words.end(), args.begin(), args.end());
  // Words the command itself refuses are refused there, with its message.
  auto t = findCollectTarget(words);
  if (t) scheduled().target = std::move(*t);
}

void noteRunBegun() { scheduled().run_begun = true; }

void recordScheduledFailure(const std::string& msg) {
  ScheduledRun& s = scheduled();
  if (!s.target || s.run_begun || s.recording) return;
  s.recording = true;
  const CollectTarget& t = *s.target;
  collect::FailedRun run;
  run.DB = t.DB;
  run.SourceID = t.SourceID;
  run.Via = t.Via;
  run.Self = t.Self;
  run.InputRef = t.File.empty() ? t.Command : t.File;
  run.Error = msg;
  // The message is in the log already; a store that cannot take the record
  // has nothing more to say there.
  (void)collect::RecordFailedRun(run);
}

std::string fullDiskAccessHelp() {
  const std::optional<std::string> self = util::ExecutablePath();
  const std::string program = self ? *self : "zelvar-collect";
  if (isScheduledRun()) {
    return "a scheduled run needs Full Disk Access of its own (the terminal's grant does not carry over to a "
           "program launchd starts): in System Settings → Privacy & Security → Full Disk Access, click + and "
           "add " +
           program + "; the next scheduled run then reads Apple Mail's store";
  }
  return "Apple Mail's store needs Full Disk Access: in System Settings → Privacy & Security → Full Disk "
         "Access, turn it on for your terminal (then quit and reopen the terminal: a grant takes effect only "
         "then) or add " +
         program + ", then run this again";
}

}  // namespace zc::cli
