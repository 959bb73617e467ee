#pragma once

#include <optional>
#include <string>

namespace zc::util {

// Facts about the running program itself, for the commands that name it to
// the user or write it into a file another program starts it from.

// Remembers how this program was started: the path it was started by and
// the working directory at that moment. Called once, first thing in main.
void RecordStart(const char* argv0);

// The absolute path of the running executable (symbolic links kept), or
// nullopt when it cannot be told.
std::optional<std::string> ExecutablePath();

}  // namespace zc::util
