#include <iostream>

#include "cli/cli.h"
#include "cli/commands.h"
#include "doctor/doctor.h"

namespace zc::cli {

void cmdDoctor(const std::vector<std::string>& args) {
  FlagSet fs("doctor");
  defineFlags(fs, "doctor");
  const std::string* server = fs.StringValue("server");
  fs.Parse(args);  // no reordering: whatever follows the first positional is ignored
  (void)doctor::Run(std::cout, *server);
  std::cout.flush();
}

}  // namespace zc::cli
