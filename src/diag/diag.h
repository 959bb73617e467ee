#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Diagnostics: the step log the guided run writes, and the report a user
// sends when something went wrong (counts, states and the log's tail,
// never message content).
namespace zc::diag {

// The step log: "onboard.log" beside the default store file, whatever
// store path a command was given. The only error is DefaultDBPath's.
ErrorOr<std::string> LogPath();

// Appends "<local RFC 3339 time> [<step>] <message>\n" to the step log,
// creating its folder (0755) and the file (0644) when missing. Never
// reports anything: an entry that cannot be written is lost.
void Log(std::string_view step, std::string_view message);

// Where diagnose writes its report: zelvar-diagnostics.txt on the Desktop
// when the home folder has one, else in the home folder, else (no home)
// the bare file name.
std::string BundlePath();

// The diagnostics report: counts, states and the step log's tail, never
// message content; folder names only with `full`. Write errors are
// ignored and no failing source of information stops it.
void Bundle(std::ostream& out, const std::string& version, bool full);

// How many step log lines the report shows.
inline constexpr size_t kLogTailLines = 40;

// The last `max_lines` lines of the log at `path`, white space at its start
// and end left out. Only the end of a large file is read. False when the
// file cannot be read.
bool ReadLogTail(const std::string& path, size_t max_lines, std::vector<std::string>* lines);

}  // namespace zc::diag
