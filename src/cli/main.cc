// zelvar-collect: the entry looks only at the command word and hands the
// rest of the arguments to that command.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/usage.h"
#include "util/self.h"

int main(int argc, char** argv) {
  using namespace zc::cli;
  // The guided run's hints and the schedule's agent name this program by
  // the path it was started with.
  zc::util::RecordStart(argv[0]);
  if (argc < 2) return usageError("");
  const std::string word = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  // "<command> --help" is the same command help for every command.
  if (args.size() == 1 &&
      (args[0] == "-h" || args[0] == "--help" || args[0] == "-help" || args[0] == "--h") &&
      findCommand(word) != nullptr) {
    return cmdHelp({word});
  }
  try {
    if (word == "drop" || word == "drop-thunderbird" || word == "drop-applemail") {
      markScheduledRun(word);
      watchScheduledRun(word, args);
    }
    if (word == "drop") {
      cmdDrop(args);
    } else if (word == "status") {
      cmdStatus(args);
    } else if (word == "drop-thunderbird") {
      cmdDropThunderbird(args);
    } else if (word == "drop-applemail") {
      cmdDropAppleMail(args);
    } else if (word == "doctor") {
      cmdDoctor(args);
    } else if (word == "diagnose") {
      cmdDiagnose(args);
    } else if (word == "onboard") {
      cmdOnboard(args);
    } else if (word == "schedule") {
      cmdSchedule(args);
    } else if (word == "search") {
      cmdSearch(args);
    } else if (word == "sources") {
      cmdSources(args);
    } else if (word == "forget") {
      cmdForget(args);
    } else if (word == "version" || word == "--version" || word == "-v") {
      std::printf("zelvar-collect %s\n", kVersion);
    } else if (word == "help" || word == "-h" || word == "--help" || word == "-help") {
      return cmdHelp(args);
    } else if (word == "__man" || word == "__completion") {
      return cmdGenerated(word, args);
    } else {
      return usageError(word);
    }
  } catch (const std::exception& e) {
    Fatal(std::string("internal error: ") + e.what());
  }
  std::fflush(stdout);
  return 0;
}
