#include "cli/cli.h"

namespace zc::cli {

void cmdDrop(const std::vector<std::string>&) { Fatal("drop is not available in this build yet"); }

}  // namespace zc::cli
