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
// of its own) and exits with status 1, or 128 plus the number of a signal
// that asked the program to stop.
[[noreturn]] void Fatal(const std::string& msg);

// The store path: `db_flag` unchanged when not empty, else the default path.
// Ends through Fatal("cannot resolve store path: ...") when there is none.
std::string resolveDB(const std::string& db_flag);

// What a command says when the store cannot be opened: the error itself
// when the file is not a store ("<path> is not a Zelvar store"), else
// "open store: " and the error.
std::string openStoreError(const Error& err);

// Flags (and the value after a flag without "=") before positionals.
std::vector<std::string> flagsFirst(const std::vector<std::string>& args);

// One command's flags. Parse ends the process on a flag error (status 2) or
// a help request (status 0).
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The returned pointers stay valid for the life of the FlagSet.
  const std::string* String(const std::string& name, const std::string& def, const std::string& help);
  const bool* Bool(const std::string& name, const std::string& help);

  void Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return args_; }

  // The help output ("Usage of <name>:" and one entry per flag).
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string def;
    std::string help;
    std::string str_value;
    bool bool_value = false;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the help lists them
  std::vector<std::string> args_;
};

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

// When standard output is the log of scheduled runs, cuts that log back if
// it has grown too large and writes a line with the time and `word` there,
// so each run's lines can be told apart. Does nothing otherwise.
void markScheduledRun(const std::string& word);

}  // namespace zc::cli
