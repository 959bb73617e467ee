#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "doctor/doctor.h"

// The table of commands and their flags, written once. Each command's flag
// set is defined from it, and the usage text, each command's help, the man
// page and the shell completions are all made from it, so none of them can
// name a flag the command does not have.
namespace zc::cli {

// What `drop` reads, and the kinds of mail service a source can be; every
// text that lists them uses these.
inline constexpr std::string_view kDropFormats = doctor::kDropFormats;
const std::vector<std::string>& sourceKinds();

struct FlagDoc {
  std::string Name;
  // The value's placeholder for a text flag ("path", "addr,…"); empty for a
  // boolean flag.
  std::string Value;
  std::string Default;
  std::string Help;
  // Completed as a file path.
  bool Path = false;
};

struct CommandDoc {
  std::string Word;
  // The command's words after its name, as the usage shows them; each piece
  // stays on one line when the usage is wrapped.
  std::vector<std::string> Synopsis;
  // One line: what the command does.
  std::string Summary;
  std::vector<FlagDoc> Flags;
  // More lines for the command's own help (may be empty).
  std::string Details;
  // Whether the command takes a file (for completion).
  bool TakesFile = false;
};

// Every command, in the order the usage lists them.
const std::vector<CommandDoc>& commandTable();

// The entry of `word`, or nullptr.
const CommandDoc* findCommand(std::string_view word);

// Defines every flag of `word`'s entry on `fs` and gives the help request
// the command's own help. `word` must be in the table.
void defineFlags(FlagSet& fs, std::string_view word);

// The usage text (ends with a line feed; every line within 80 columns).
std::string usageText();

// A command's help: its flags as the flag parser lists them ("Usage of
// <word>:"), then how it is written, what it does and its details.
std::string commandHelp(const CommandDoc& cmd);

// The man page (roff) and the completion scripts of "zsh", "bash" and
// "fish"; empty for another shell.
std::string manPage();
std::string completionScript(std::string_view shell);

// Writes the usage text to standard error, then, when `word` is not empty,
// a line naming it as a command not understood; returns 2, the status of
// wrong usage.
int usageError(const std::string& word);

// `help [<command>]`: a command's help on standard error and status 0;
// without a command the usage (status 2), for another word usageError.
int cmdHelp(const std::vector<std::string>& args);

// The outputs the build installs: `__man` prints the man page,
// `__completion <shell>` a completion script. Status 2 for another shell.
int cmdGenerated(const std::string& word, const std::vector<std::string>& args);

// Splits `text` into lines of at most `width` code points at blanks; a word
// longer than the width stands on a line of its own.
std::vector<std::string> wrapWords(std::string_view text, size_t width);

}  // namespace zc::cli
