#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace zc::util {

// The folder that applications are installed into, "/Applications". The
// test suites point it at a temporary folder through the environment
// variable ZELVAR_TEST_APPLICATIONS_DIR (when set and not empty); it exists
// for them alone, so that no test depends on or touches the real folder.
std::string ApplicationsDir();

// ApplicationsDir() joined with an application bundle's name, e.g.
// ApplicationPath("Thunderbird.app").
std::string ApplicationPath(std::string_view bundle);

// True when the path's file information can be read, following symbolic
// links; any failure counts as absent.
bool Exists(const std::string& path);

// Creates `dir` and every missing parent with `mode` (less the umask).
// Fails with "mkdir <dir>: <reason>", also when something that is not a
// directory stands in the way.
ErrorOr<void> MakeDirs(const std::string& dir, unsigned mode);

}  // namespace zc::util
