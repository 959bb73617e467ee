#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"
#include "store/store.h"

// What the commands that read or edit a store already there (search,
// sources, forget) share: their help, their argument order and opening
// the store without ever creating one.
namespace zc::cli {

// When `args` ask for help (-h, -help, --h, --help before a "--"): writes
// command `word`'s help to standard error and ends with status 0.
void helpIfAsked(const std::vector<std::string>& args, const std::string& word);

// Parses `args` with flags anywhere among the positionals, as flagsFirst
// allows (a true/false flag never carries the argument after it along),
// except that everything after "--" is a positional (a word that begins
// with a dash included).
void parseAnywhere(FlagSet& fs, const std::vector<std::string>& args);

// Whether a store file is at `path`: an empty file is where a store is yet
// to be made, as status sees it.
bool storeExists(const std::string& path);

// Ends through Fatal with "no store yet at <path>" unless storeExists.
void requireStore(const std::string& path);

// Ends with a flag error: `line`, then the flag set's help, status 2.
[[noreturn]] void badFlagValue(const FlagSet& fs, const std::string& line);

}  // namespace zc::cli
