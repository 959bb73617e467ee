#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// The front end: flags, the command dispatch and every terminal line. It
// calls the collect sequence, the guided run and the checks, and prints what
// they return; the domain decisions live below it.
namespace zc::cli {

// The example address the usage and help texts show.
inline constexpr std::string_view kExampleAddr = "you@example.com";

// Writes "zelvar-collect: <msg>" to standard error, the message shown
// escaped (util::Shown), closes the stores left open (store::
// CloseEveryOpenStore; a store that cannot be left as one file gets a line
// of its own), lets a scheduled run record its failure
// (recordScheduledFailure) and exits with status 1, or 128 plus the number
// of a signal that asked the program to stop.
[[noreturn]] void Fatal(const std::string& msg);

// The store path: `db_flag` unchanged when not empty, else the default path.
// Ends through Fatal("cannot resolve store path: ...") when there is none.
std::string resolveDB(const std::string& db_flag);

// What a command says when the store cannot be opened: the error itself
// when the file is not a store ("<path> is not a Zelvar store"), else
// "open store: " and the error.
std::string openStoreError(const Error& err);

// One command's flags. Parse ends the process on a flag error (status 2) or
// a help request (status 0).
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The returned pointers stay valid for the life of the FlagSet.
  const std::string* String(const std::string& name, const std::string& def, const std::string& help);
  const bool* Bool(const std::string& name, const std::string& help);
  // Whether `name` is a true/false flag of this set.
  bool IsBool(const std::string& name) const;

  void Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }
  // Whether flag `name` was on the command line (its default otherwise).
  bool Given(const std::string& name) const;

  // The help output ("Usage of <name>:" and one entry per flag, each help
  // text wrapped to fit 80 columns).
  std::string Usage() const;

  // What a help request (-h, --help) prints after Usage().
  void SetHelpTail(std::string tail) { help_tail_ = std::move(tail); }

  // The value of a flag defined before; nullptr for another name.
  const std::string* StringValue(const std::string& name) const;
  const bool* BoolValue(const std::string& name) const;

  // Ends the process as a flag error does: `line` (shown escaped), then the
  // help output, on standard error; status 2.
  [[noreturn]] void Fail(const std::string& line) const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string def;
    std::string help;
    std::string str_value;
    bool bool_value = false;
    bool given = false;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the help lists them
  std::vector<std::string> args_;
  std::string help_tail_;
};

// Flags (and the value after a flag without "=" that takes one) before
// positionals. A true/false flag of `fs` never carries the argument after
// it along: only "--flag=value" gives it a value.
std::vector<std::string> flagsFirst(const std::vector<std::string>& args, const FlagSet& fs);

// Splits a --self value at commas, trims white space, drops empty parts.
std::vector<std::string> splitSelf(const std::string& value);

// The command entries; each returns normally (status 0) or ends the process.
void cmdDrop(const std::vector<std::string>& args);
void cmdStatus(const std::vector<std::string>& args);
void cmdDropThunderbird(const std::vector<std::string>& args);
void cmdDropAppleMail(const std::vector<std::string>& args);
void cmdDoctor(const std::vector<std::string>& args);
void cmdDiagnose(const std::vector<std::string>& args);
void cmdOnboard(const std::vector<std::string>& args);
void cmdSchedule(const std::vector<std::string>& args);
void cmdSearch(const std::vector<std::string>& args);
void cmdSources(const std::vector<std::string>& args);
void cmdForget(const std::vector<std::string>& args);

// Whether an executable file `name` is in one of PATH's folders.
bool onPath(const std::string& name);

// Ends through Fatal("<what> needs macOS: <tool> was not found, so <why>")
// when the macOS tool a command cannot do without is not on PATH. Called
// before the command asks or prints anything.
void requireMacOS(const std::string& what, const std::string& tool, const std::string& why);

// When standard output is the log of scheduled runs, cuts that log back if
// it has grown too large and writes a line with the time and `word` there,
// so each run's lines can be told apart. Does nothing otherwise.
void markScheduledRun(const std::string& word);

// Whether this process is a run the schedule's launchd agent started: the
// agent's environment says so, or (for an agent written by an older
// version) standard output is the schedule's log.
bool isScheduledRun();

// For a scheduled run of a collecting command, remembers where it collects
// so that a failure before its run is recorded still leaves one
// (recordScheduledFailure). Does nothing for other runs.
void watchScheduledRun(const std::string& word, const std::vector<std::string>& args);

// Tells the scheduled run that the collect sequence has recorded its run,
// which then carries any failure itself.
void noteRunBegun();

// For a scheduled run that is ending with `msg` before a run of its own
// was recorded: records a failed run with that error in its store, so that
// `status` and `schedule` show it. Fatal calls it; a store that cannot be
// written is passed over.
void recordScheduledFailure(const std::string& msg);

// What to do when Apple Mail's folder cannot be listed for want of Full
// Disk Access, naming this program's own path: for a scheduled run its own
// grant, else the terminal's (which takes effect once it is reopened).
std::string fullDiskAccessHelp();

}  // namespace zc::cli
