#include <iostream>

#include "cli/cli.h"
#include "doctor/doctor.h"

namespace zc::cli {

void cmdDoctor(const std::vector<std::string>& args) {
  FlagSet fs("doctor");
  const std::string* server = fs.String(
      "server", "", "only consider Thunderbird IMAP servers matching this substring (e.g. office365)");
  fs.Parse(args);  // no reordering: whatever follows the first positional is ignored
  (void)doctor::Run(std::cout, *server);
  std::cout.flush();
}

}  // namespace zc::cli
