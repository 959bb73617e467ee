#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zc::util {

// The user's home folder (HOME), or nothing when it is not set or empty.
std::optional<std::string> HomeDir();

// The folder that applications are installed into, "/Applications". The
// test suites point it at a temporary folder through the environment
// variable ZELVAR_TEST_APPLICATIONS_DIR (when set and not empty); it exists
// for them alone, so that no test depends on or touches the real folder.
std::string ApplicationsDir();

// ApplicationsDir() joined with an application bundle's name, e.g.
// ApplicationPath("Thunderbird.app").
std::string ApplicationPath(std::string_view bundle);

// The two places an application is installed in, in the order they are
// tried: ApplicationPath(bundle), then the bundle in the Applications folder
// of the home directory (HOME), where a user who may not write to the
// system's folder installs it ("Applications/<bundle>", relative, when HOME
// is not set).
std::vector<std::string> ApplicationCandidates(std::string_view bundle);

// True when the path's file information can be read, following symbolic
// links; any failure counts as absent.
bool Exists(const std::string& path);

}  // namespace zc::util
