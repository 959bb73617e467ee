/*
 * Keeps one table of the commands and derives from it what describes them: flag definitions, usage
 * text, help, the man page and the shell completions. The table is built on first use and does not
 * change afterwards, so a command or flag added there shows up in all of these. Commands look up
 * their entry through defineFlags, while the text builders walk the table in its order. Two
 * helpers do the line breaking, one for synopses and one for prose, and the escaping for roff and
 * for shells happens where the text is written out.
 */
#include "cli/commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "collect/collect.h"
#include "onboard/onboard.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// The widest line of usage and help text, in characters; a single word or synopsis piece longer
// than this is still not broken.
constexpr size_t kWidth = 80;
// Where a usage line that goes on starts.
const std::string kUsageIndent(22, ' ');
// Built at program start, as kUsageIndent is, and read by makeTable, so no static initializer in
// another file may ask for the command table.
const std::string kSelfValue = std::string(kExampleAddr) + "[,addr2,\u2026]";

// Counts the characters of UTF-8 text by leaving out the continuation bytes, which have the form
// 10xxxxxx. The ellipsis is three bytes, E2 80 A6, and counts as one; by bytes, lines that hold
// one would wrap too early.
size_t codePoints(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The separator depends on the reader: " | " in the help of --kind, ", " in prose, and a plain
// space in the completion scripts, which split the list at spaces.
std::string joinedKinds(const std::string& sep) {
  std::string out;
  for (const std::string& k : sourceKinds()) out += (out.empty() ? "" : sep) + k;
  return out;
}

// The last field marks a value that is a path, for which the zsh and fish scripts offer file
// names.
FlagDoc dbFlag() { return {"db", "path", "", "orvel.db path (default: per-OS app data dir)", true}; }
FlagDoc textFlag(std::string name, std::string value, std::string def, std::string help) {
  return {std::move(name), std::move(value), std::move(def), std::move(help), false};
}
// The empty value word is what makes this a switch: defineFlags, the man page and the completions
// all test for it.
FlagDoc boolFlag(std::string name, std::string help) {
  return {std::move(name), "", "", std::move(help), false};
}

// The order of the entries is the order of the usage text, the man page and the completions.
// Summaries carry no full stop, because manPage adds one.
std::vector<CommandDoc> makeTable() {
  const std::string ex(kExampleAddr);
  std::vector<CommandDoc> t;
  // The one entry that takes a file, so the completions offer file names for its argument. The
  // "gmail" default of --kind is what dropKind falls back to for files other than .olm.
  t.push_back({"drop",
               {"<file>", "--self " + kSelfValue, "[--source gmail:" + ex + "]", "[--kind <kind>]",
                "[--name \"Display name\"]", "[--db /path/to/orvel.db]"},
               "collect one export file (the formats below)",
               {dbFlag(), textFlag("kind", "kind", "gmail", "source kind: " + joinedKinds(" | ")),
                textFlag("name", "name", "", "human display name for the source"),
                textFlag("self", "addrs", "",
                         "comma-separated addresses that are YOU (direction inference); required on a "
                         "source's first drop"),
                textFlag("source", "id", "",
                         "source id, e.g. gmail:" + ex + " (default: <kind>:<first --self addr>)")},
               "Reads: " + std::string(kDropFormats) +
                   ".\nA folder is read when it is an Apple Mail export or holds some.",
               true});
  // The server filter has a default here, while drop-thunderbird leaves its own empty and so
  // considers all servers.
  t.push_back(
      {"onboard",
       {"--self " + kSelfValue},
       "guided first run",
       {dbFlag(),
        textFlag("kit", "dir", "", "kit directory holding zelvar.mcpb (default: next to this binary)"),
        textFlag("self", "addrs", "", "comma-separated addresses that are YOU (required)"),
        textFlag("server", "filter", onboard::kDefaultServer, "IMAP server filter for the bridge"),
        boolFlag("yes", "non-interactive: accept defaults, skip waits")},
       "Needs macOS: installs Thunderbird when missing, waits for the sync, then collects.",
       false});
  t.push_back(
      {"drop-thunderbird",
       {"--self " + kSelfValue, "[--server office365]", "[--include-local]", "[--list]"},
       "collect the mail Thunderbird keeps on this machine",
       {dbFlag(), boolFlag("include-local", "also ingest Mail/Local Folders"),
        textFlag("kind", "kind", collect::kThunderbirdKind,
                 "source kind (thunderbird; use outlook if labeling by mailbox)"),
        boolFlag("list", "list discovered profiles/stores and exit (ingest nothing)"),
        textFlag("self", "addrs", "", "comma-separated addresses that are YOU; required on first drop"),
        textFlag("server", "filter", "", "only IMAP servers matching this substring (e.g. office365)"),
        textFlag("source", "id", "", "source id (default: thunderbird:<first --self addr>)")},
       "",
       false});
  t.push_back(
      {"drop-applemail",
       {"--self " + kSelfValue, "[--account name]", "[--include-local]", "[--list]"},
       "collect the mail Apple Mail keeps on this machine",
       {textFlag("account", "name", "",
                 "only accounts whose folder name contains this substring (e.g. imap)"),
        dbFlag(), boolFlag("include-local", "also ingest On My Mac (Mail/V<N>/Mailboxes)"),
        textFlag("kind", "kind", collect::kAppleMailKind,
                 "source kind (applemail; use outlook if labeling by mailbox)"),
        boolFlag("list", "list discovered mailboxes and exit (ingest nothing)"),
        textFlag("self", "addrs", "", "comma-separated addresses that are YOU; required on first drop"),
        textFlag("source", "id", "", "source id (default: applemail:<first --self addr>)")},
       "Needs Full Disk Access for the terminal on macOS.",
       false});
  t.push_back({"doctor",
               {"[--server office365]"},
               "which route can feed the store on this machine",
               {textFlag("server", "filter", "",
                         "only consider Thunderbird IMAP servers matching this substring (e.g. office365)")},
               "",
               false});
  t.push_back({"diagnose",
               {"[--full]", "[--stdout]"},
               "readable report \u2192 Desktop; never sent anywhere",
               {boolFlag("full", "include folder names (operator asks for this explicitly)"),
                boolFlag("stdout", "print to the terminal instead of writing the Desktop file")},
               "",
               false});
  t.push_back({"status",
               {"[--db /path/to/orvel.db]", "[--json]"},
               "what the store holds, per source",
               {dbFlag(), boolFlag("json", "machine-readable output")},
               "",
               false});
  // Flags with a value are all defined as text, --limit included, so "20" is a string here and
  // turning it into a number is left to the command.
  t.push_back(
      {"search",
       {"<words\u2026>", "[--source id]", "[--limit N]", "[--json]", "[--raw]", "[--db /path/to/orvel.db]"},
       "find messages in the store's full-text index",
       {dbFlag(), boolFlag("json", "one JSON object per message and line, with the message's stored columns"),
        textFlag("limit", "N", "20", "at most N messages; 0 for all"),
        boolFlag("raw", "the words are one query in SQLite FTS5 syntax"),
        textFlag("source", "id", "", "only this source's messages (see: zelvar-collect sources)")},
       "Finds messages whose subject, text, sender or attachment names hold every word, best match "
       "first, newest first among equals. A word is matched as typed (an address or \"a quoted "
       "phrase\" as a whole); --raw takes the words as one query in SQLite FTS5 syntax. Only reads "
       "the store.",
       false});
  t.push_back({"sources",
               {"[--json]", "[--db /path/to/orvel.db]"},
               "every source with its counts and what went into it",
               {dbFlag(), boolFlag("json", "machine-readable output: one line of JSON with every run")},
               "Lists every source of the store with its kind, counts and own addresses, and the inputs "
               "collected into it (file or mail store, when, the result), newest first. Only reads the "
               "store.",
               false});
  // Its argument is an id from the store and not a file, so completion offers its flags instead of
  // file names.
  t.push_back({"forget",
               {"<source-id>", "[--yes]", "[--db /path/to/orvel.db]"},
               "remove a source and its messages from the store",
               {dbFlag(), boolFlag("yes", "remove without asking")},
               "Removes a source from the store: its messages (with their index entries and figures), "
               "the record of what was collected into it, and the source itself, in one step. Asks "
               "first, showing how many messages go; --yes does not ask. The ids are those "
               "`zelvar-collect sources` lists.",
               false});
  // The two pieces share one pair of brackets. Lines break between pieces and not inside them, so
  // "| off]" may move to the next line as a whole.
  t.push_back({"schedule",
               {"[on --every 15 -- <command\u2026>", "| off]"},
               "run a collecting command at an interval (macOS)",
               {textFlag("every", "minutes", "15", "minutes between two runs")},
               "For example: zelvar-collect schedule on --every 15 -- drop-thunderbird --self " + ex +
                   "\nWith no word, shows the schedule and its last run.",
               false});
  t.push_back({"version", {}, "print the version", {}, "", false});
  t.push_back({"help", {"[<command>]"}, "a command's help", {}, "", false});
  return t;
}

// Declared ahead because defineFlags uses it, while its body needs wrapWords and synopsisLines,
// which come later.
std::string helpTail(const CommandDoc& c);

}  // namespace

// These names are what --kind accepts, compared exactly by checkKind, and their order is the one
// shown in help and error messages.
const std::vector<std::string>& sourceKinds() {
  static const std::vector<std::string> kinds = {"gmail",     "outlook", "thunderbird",
                                                 "applemail", "slack",   "teams"};
  return kinds;
}

// Built once, at the first call, and const from then on, so the pointers findCommand returns stay
// valid until the process ends.
const std::vector<CommandDoc>& commandTable() {
  static const std::vector<CommandDoc> table = makeTable();
  return table;
}

// An exact match or nullptr. The words __man and __completion have no entry, which keeps them out
// of usage and completion.
const CommandDoc* findCommand(std::string_view word) {
  for (const CommandDoc& c : commandTable()) {
    if (c.Word == word) return &c;
  }
  return nullptr;
}

// An unknown word leaves the set without flags and reports nothing, so the word passed in must be
// spelled as in the table.
void defineFlags(FlagSet& fs, std::string_view word) {
  const CommandDoc* cmd = findCommand(word);
  if (cmd == nullptr) return;
  for (const FlagDoc& f : cmd->Flags) {
    if (f.Value.empty()) {
      fs.Bool(f.Name, f.Help);
    } else {
      fs.String(f.Name, f.Default, f.Help);
    }
  }
  fs.SetHelpTail(helpTail(*cmd));
}

// Fills lines greedily and treats a run of spaces as one. At width 10, "aa bbbb cccc" gives "aa
// bbbb" and "cccc", since 7 + 1 + 4 = 12 is too wide. A word longer than the width gets a line of
// its own, uncut.
std::vector<std::string> wrapWords(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  for (std::string_view word : util::Split(text, ' ')) {
    if (word.empty()) continue;
    // The test for an empty line keeps an overlong first word from pushing a blank line ahead of
    // it.
    if (!line.empty() && codePoints(line) + 1 + codePoints(word) > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty text still gives one empty line, so a blank paragraph survives in indented.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

namespace {

// "  zelvar-collect <word> <synopsis>", wrapped, then the summary on the
// last line when it fits there, else on a line of its own.
std::string synopsisLines(const CommandDoc& c, const std::string& lead) {
  // The lead is two spaces in the list of all commands and empty in a single command's help.
  std::vector<std::string> lines{lead + "zelvar-collect " + c.Word};
  for (const std::string& piece : c.Synopsis) {
    // The 1 is the space that joins a piece to the line. Pieces move as a whole, so "[--kind
    // <kind>]" is not torn apart.
    if (codePoints(lines.back()) + 1 + codePoints(piece) > kWidth) {
      lines.push_back(kUsageIndent + piece);
    } else {
      lines.back() += " " + piece;
    }
  }
  if (!c.Summary.empty()) {
    // The 3 is the gap before the summary: a last line of 50 characters has room for a summary of
    // 27, and one of 28 goes below.
    if (codePoints(lines.back()) + 3 + codePoints(c.Summary) <= kWidth) {
      lines.back() += "   " + c.Summary;
    } else {
      lines.push_back(kUsageIndent + c.Summary);
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Wraps each paragraph on its own, starting again with `first`.
std::string indented(std::string_view text, const std::string& first, const std::string& rest) {
  std::string out;
  for (std::string_view para : util::Split(text, '\n')) {
    bool head = true;
    // The larger indent is taken off the width for all lines, so none can pass the limit: with ""
    // and two spaces, text wraps at 78. Indents are measured in bytes and so should be plain
    // ASCII.
    for (const std::string& l : wrapWords(para, kWidth - std::max(first.size(), rest.size()))) {
      out += (head ? first : rest) + l + "\n";
      head = false;
    }
  }
  return out;
}

// What a command's help adds after its flags.
std::string helpTail(const CommandDoc& c) {
  std::string out = "\n" + synopsisLines(c, "");
  if (!c.Details.empty()) out += indented(c.Details, "", "  ");
  return out;
}

}  // namespace

// Shows the commands with synopsis and summary but without their flags, and points to the help of
// a single command for those.
std::string usageText() {
  std::string out = "zelvar-collect \u2014 Zelvar companion collector\n\nUsage:\n";
  for (const CommandDoc& c : commandTable()) out += synopsisLines(c, "  ");
  out += "\n";
  out += indented("drop reads: " + std::string(kDropFormats), "", "  ");
  out += indented("--kind is one of: " + joinedKinds(", "), "", "  ");
  out += "A command's flags: zelvar-collect help <command> (or <command> --help).\n";
  out += "\n";
  out += "The store lives at ~/Library/Application Support/Zelvar/orvel.db (macOS) or\n";
  out += "%APPDATA%\\Zelvar\\orvel.db (Windows) unless --db overrides it.\n";
  return out;
}

std::string commandHelp(const CommandDoc& cmd) {
  // This FlagSet is filled from the table just to print its usage; no arguments are parsed with
  // it.
  FlagSet fs(cmd.Word);
  defineFlags(fs, cmd.Word);
  return fs.Usage() + helpTail(cmd);
}

namespace {

// Text set in a man page as written: a backslash as "\\e", a hyphen as the
// minus of an option, a character outside ASCII by its code point, and a
// leading dot or quote kept from being read as a request.
std::string roff(std::string_view s) {
  // Works on one piece of text at a time; the result goes into the page as it is and must not be
  // passed through again, as its backslashes would be doubled up.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if ((c & 0x80) != 0) {
      // Outside ASCII: by its code point, which every formatter reads.
      const auto b = static_cast<unsigned char>(c);
      // The first byte of a UTF-8 sequence tells its length: from 0xF0 four bytes, from 0xE0
      // three, otherwise two. The text is expected to be valid UTF-8.
      const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      // Keeps the payload bits of the first byte, and six more come from each byte after it. For
      // E2 80 A6 that is 2, then 128, then 8230, which is 0x2026 and is written as "\[u2026]".
      uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      // Moves the outer index along, so the bytes used here are not visited again; a sequence cut
      // off at the end of the text stops there.
      for (size_t k = 1; k < len && i + 1 < s.size(); ++k) cp = (cp << 6) | (s[++i] & 0x3F);
      // Enough for the longest case: three characters in front, six hex digits, the bracket and
      // the closing NUL make 11.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += c;
    }
  }
  // Looks at the start of the whole text alone, so in a table text of several lines the later ones
  // must not begin with a dot or a quote.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string flagWords(const FlagDoc& f) {
  // The name takes the font of the .B line it stands on; \fI sets the value word in italics and
  // \fR goes back to roman.
  return "\\-\\-" + roff(f.Name) + (f.Value.empty() ? "" : " \\fI" + roff(f.Value) + "\\fR");
}

// A text inside single quotes for a shell script: a quote ends it, is
// written escaped, and starts it again.
std::string shellQuoted(std::string_view s) {
  // For example, it's becomes 'it'\''s'. Between single quotes a shell expands nothing, so a
  // dollar sign or backquote in a help text stays text.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A help text inside a zsh _arguments option: brackets and colons have
// meanings there.
std::string zshDescription(std::string_view s) {
  // Escapes for _arguments and _describe alone; the caller still has to pass the result through
  // shellQuoted for the shell itself.
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string manPage() {
  std::string out;
  out += ".TH ZELVAR-COLLECT 1 \"\" \"zelvar-collect " + std::string(ZC_VERSION) + "\" \"User Commands\"\n";
  out += ".SH NAME\nzelvar\\-collect \\- gather your own mail into one local, searchable store\n";
  out += ".SH SYNOPSIS\n";
  for (const CommandDoc& c : commandTable()) {
    out += ".B zelvar\\-collect " + roff(c.Word) + "\n";
    std::string words;
    // Joined before roff sees them, so the protection of a leading dot or quote applies to the
    // line as it will stand in the page.
    for (const std::string& piece : c.Synopsis) words += (words.empty() ? "" : " ") + piece;
    if (!words.empty()) out += roff(words) + "\n";
    // Without the break the formatter would run the commands together into one paragraph.
    out += ".br\n";
  }
  out += ".SH DESCRIPTION\n";
  out +=
      "zelvar\\-collect gathers your own mail into one local SQLite store with a full\\-text index, "
      "from export files and from the stores mail programs keep on disk. Nothing leaves the machine.\n";
  out += ".PP\n" + roff("drop reads: " + std::string(kDropFormats)) + ".\n";
  out += ".PP\n" + roff("--kind is one of: " + joinedKinds(", ")) + ".\n";
  out += ".SH COMMANDS\n";
  for (const CommandDoc& c : commandTable()) {
    out += ".SS " + roff(c.Word) + "\n" + roff(c.Summary) + ".\n";
    if (!c.Details.empty()) out += ".PP\n" + roff(c.Details) + "\n";
    for (const FlagDoc& f : c.Flags) {
      out += ".TP\n.B " + flagWords(f) + "\n" + roff(f.Help);
      // A default is named just for a flag that takes a value and has one, as in "(default 20)"
      // for --limit.
      if (!f.Value.empty() && !f.Default.empty()) out += " (default " + roff(f.Default) + ")";
      out += "\n";
    }
  }
  out +=
      ".SH FILES\n.TP\n.I ~/Library/Application Support/Zelvar/orvel.db\nThe store, unless \\-\\-db names "
      "another.\n";
  out += ".SH EXIT STATUS\n0 on success, 1 when a command fails, 2 for wrong usage or a flag error.\n";
  return out;
}

// Returns the script for bash, zsh or fish, and an empty string for another name, which
// cmdGenerated reports as wrong usage.
std::string completionScript(std::string_view shell) {
  const std::vector<CommandDoc>& table = commandTable();
  std::string words;
  for (const CommandDoc& c : table) words += (words.empty() ? "" : " ") + c.Word;
  std::string out;
  if (shell == "bash") {
    out += "# bash completion for zelvar-collect\n";
    out += "_zelvar_collect() {\n";
    // COMP_CWORD is the index of the word being completed. Index 0 is the program, so 1 is the
    // command word, and the flags that follow depend on it.
    out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    out += "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n";
    out += "    COMPREPLY=($(compgen -W " + shellQuoted(words) + " -- \"$cur\"))\n    return\n  fi\n";
    out += "  local flags=\"\" files=0\n";
    out += "  case \"${COMP_WORDS[1]}\" in\n";
    for (const CommandDoc& c : table) {
      std::string flags;
      // The explicit std::string is needed: without it the line would add two character pointers.
      for (const FlagDoc& f : c.Flags) flags += (flags.empty() ? "" : " ") + std::string("--") + f.Name;
      // help has no flags but takes a command name, so the names go where the flags would; with
      // files=0 they are offered without a leading dash.
      if (c.Word == "help") flags = words;
      out += "    " + c.Word + ") flags=" + shellQuoted(flags) + "; files=" + (c.TakesFile ? "1" : "0") +
             " ;;\n";
    }
    out += "  esac\n";
    // The word before the cursor is looked at first, so that after --db a path is completed and
    // not another flag.
    out += "  case \"$prev\" in\n    --db|--kit) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    out += "    --kind) COMPREPLY=($(compgen -W " + shellQuoted(joinedKinds(" ")) +
           " -- \"$cur\")); return ;;\n  esac\n";
    // Flags are offered when the word starts with a dash or the command takes no file. For drop,
    // an empty word therefore brings up file names.
    out += "  if [[ \"$cur\" == -* || $files -eq 0 ]]; then\n";
    out += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
    out += "  else\n    COMPREPLY=($(compgen -f -- \"$cur\"))\n  fi\n}\n";
    out += "complete -o filenames -F _zelvar_collect zelvar-collect\n";
    return out;
  }
  if (shell == "zsh") {
    // zsh looks for #compdef on the first line of a completion file, so nothing may be written
    // ahead of it.
    out += "#compdef zelvar-collect\n";
    out += "_zelvar_collect() {\n  local -a commands\n  commands=(\n";
    // _describe takes "word:description" and splits at the colon, so colons inside the summary are
    // escaped before the whole is quoted.
    for (const CommandDoc& c : table)
      out += "    " + shellQuoted(c.Word + ":" + zshDescription(c.Summary)) + "\n";
    out += "  )\n";
    // zsh counts words from 1, with the program as the first, so the command is word 2 where bash
    // has index 1.
    out += "  if (( CURRENT == 2 )); then\n    _describe 'command' commands\n    return\n  fi\n";
    out += "  case $words[2] in\n";
    for (const CommandDoc& c : table) {
      out += "    " + c.Word + ")\n      _arguments";
      for (const FlagDoc& f : c.Flags) {
        // Builds an _arguments option of the form --name[help]:value:action. A switch ends after
        // the bracket, which tells zsh that no value follows.
        std::string option = "--" + f.Name + "[" + zshDescription(f.Help) + "]";
        if (!f.Value.empty()) {
          option += ":" + zshDescription(f.Value) + ":";
          if (f.Path) {
            option += "_files";
          } else if (f.Name == "kind") {
            option += "(" + joinedKinds(" ") + ")";
          } else {
            // A single space as the action means that a value is expected but there is nothing to
            // suggest for it.
            option += " ";
          }
        }
        out += " \\\n        " + shellQuoted(option);
      }
      if (c.TakesFile) out += " \\\n        '*:file:_files'";
      if (c.Word == "help") out += " \\\n        '1:command:(" + words + ")'";
      out += " ;;\n";
    }
    // The call at the end makes the first completion work too, when zsh loads the file as the
    // function's body and runs it.
    out += "  esac\n}\n_zelvar_collect \"$@\"\n";
    return out;
  }
  if (shell == "fish") {
    out += "# fish completion for zelvar-collect\n";
    // Turns file names off for the whole program; the -F lines further down bring them back for
    // path flags and for a command that takes a file.
    out += "complete -c zelvar-collect -f\n";
    for (const CommandDoc& c : table) {
      out += "complete -c zelvar-collect -n __fish_use_subcommand -a " + shellQuoted(c.Word) + " -d " +
             shellQuoted(c.Summary) + "\n";
    }
    for (const CommandDoc& c : table) {
      // Limits a line to the command it belongs to, as flags such as --db occur under several
      // commands with help of their own.
      const std::string cond = "-n " + shellQuoted("__fish_seen_subcommand_from " + c.Word);
      for (const FlagDoc& f : c.Flags) {
        out += "complete -c zelvar-collect " + cond + " -l " + shellQuoted(f.Name);
        // With -r fish knows that the flag needs a value; -F adds file names for it.
        if (!f.Value.empty()) out += f.Path ? " -r -F" : " -r";
        if (f.Name == "kind") out += " -a " + shellQuoted(joinedKinds(" "));
        out += " -d " + shellQuoted(f.Help) + "\n";
      }
      if (c.TakesFile) out += "complete -c zelvar-collect " + cond + " -F\n";
      if (c.Word == "help") out += "complete -c zelvar-collect " + cond + " -a " + shellQuoted(words) + "\n";
    }
    return out;
  }
  return out;
}

// Writes to standard error and returns 2, the status for wrong usage. An empty word means that no
// command was named, so there is none to call unknown.
int usageError(const std::string& word) {
  std::string text = usageText();
  // Last, so that it is what stays in view on a short terminal.
  if (!word.empty()) text += "\nzelvar-collect: unknown command " + util::Quote(word) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 2;
}

// Without a word this counts as wrong usage, as an unknown word does. Help that was asked for goes
// to standard error too, but returns 0; words after the first are ignored.
int cmdHelp(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("");
  const CommandDoc* cmd = findCommand(args[0]);
  if (cmd == nullptr) return usageError(args[0]);
  const std::string text = commandHelp(*cmd);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 0;
}

int cmdGenerated(const std::string& word, const std::vector<std::string>& args) {
  std::string text;
  // __man takes no notice of arguments. Any other word is handled as __completion, whose first
  // argument names the shell.
  if (word == "__man") {
    text = manPage();
  } else if (!args.empty()) {
    text = completionScript(args[0]);
  }
  // Reached with no text when the shell is missing or not one of the three, as completionScript
  // returns an empty string then.
  if (text.empty()) {
    std::fputs("zelvar-collect: __completion takes one of zsh, bash, fish\n", stderr);
    return 2;
  }
  // Goes to standard output, unlike help, so the page or script can be redirected into a file.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace zc::cli
