#pragma once

#include <string>
#include <vector>

#include "cli/cli.h"
#include "collect/collect.h"

// The flags of the collecting commands, defined once: the commands parse
// them, and `schedule` checks a command's words with the same definitions
// before it writes an agent.
namespace zc::cli {

struct DropFlags {
  const std::string* DB;
  const std::string* Source;
  const std::string* Kind;
  const std::string* Self;
  const std::string* Name;
};
DropFlags defineDropFlags(FlagSet& fs);
// The kind of a drop of `file`: --kind when given; else "outlook" for an
// Outlook for Mac archive (.olm) and the flag's default for anything else.
std::string dropKind(const FlagSet& fs, const DropFlags& f, const std::string& file);

struct ThunderbirdFlags {
  const std::string* DB;
  const std::string* Source;
  const std::string* Kind;
  const std::string* Self;
  const std::string* Server;
  const bool* IncludeLocal;
  const bool* List;
};
ThunderbirdFlags defineThunderbirdFlags(FlagSet& fs);

struct AppleMailFlags {
  const std::string* DB;
  const std::string* Source;
  const std::string* Kind;
  const std::string* Self;
  const std::string* Account;
  const bool* IncludeLocal;
  const bool* List;
};
AppleMailFlags defineAppleMailFlags(FlagSet& fs);

// The own addresses of a --self value: split as splitSelf does, each part
// written as "Name <addr>" taken for the address inside the brackets. A
// part that does not look like an address ends the process as a flag
// error of `fs` does (status 2).
std::vector<std::string> selfAddresses(const FlagSet& fs, const std::string& value);

// Ends the process as a flag error of `fs` (status 2) when `kind` is not
// one of the store's kinds of source, naming them.
void checkKind(const FlagSet& fs, const std::string& kind);

// Where a collecting command would collect: the command word, the store
// path and the source id, and what registers the source on its first run.
struct CollectTarget {
  std::string Command;
  std::string DB;
  std::string SourceID;
  collect::Route Via;
  std::vector<std::string> Self;  // the --self addresses, split
  std::string File;               // drop's export file; empty for the other commands
};

// Parses a collecting command's words as the command itself does (a flag
// error ends with status 2, as there) and says where it would collect.
// Errors for a command that cannot run unattended: another command, a
// listing, or one that names no source (no --self and no --source).
ErrorOr<CollectTarget> findCollectTarget(const std::vector<std::string>& words);

// findCollectTarget, ending through Fatal with its error.
CollectTarget collectTarget(const std::vector<std::string>& words);

}  // namespace zc::cli
