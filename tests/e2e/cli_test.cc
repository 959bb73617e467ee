// The entry, flag handling and the status command, run as the real binary.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <utility>

#include "store/insert_batch.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::Exists;
using testutil::TempDir;

// HOME points at the caller's temp directory, so the default store path under Library falls inside
// it and a test can check there for stray files. TZ is pinned to UTC so that no output depends on
// the time zone of the machine running the tests.
CliResult Cli(const std::vector<std::string>& args, const std::string& home) {
  return testutil::Run(ZC_BINARY, args, {{"HOME", home}, {"TZ", "UTC"}});
}

// Kept apart from the synopsis because a flag error prints this block alone, while a help request
// prints it followed by the synopsis. It has to stay above kStatusHelp: these globals are
// initialised in order of definition, and kStatusHelp is built from this one.
const std::string kStatusFlags =
    "Usage of status:\n"
    "  -db string\n"
    "    \torvel.db path (default: per-OS app data dir)\n"
    "  -json\n"
    "    \tmachine-readable output\n";
// A help request adds how the command is written and what it does.
const std::string kStatusHelp = kStatusFlags +
                                "\nzelvar-collect status [--db /path/to/orvel.db] [--json]\n"
                                "                      what the store holds, per source\n";

// The version is the project's, as the build declares it.
const std::string kVersionLine = "zelvar-collect " ZC_VERSION "\n";

// The usage as a newcomer on an 80-column terminal reads it: every command
// with its flags and what it does, the formats drop reads and the kinds of
// source, each line within 80 columns.
const std::string kUsage =
    "zelvar-collect \u2014 Zelvar companion collector\n"
    "\n"
    "Usage:\n"
    "  zelvar-collect drop <file> --self you@example.com[,addr2,\u2026]\n"
    "                      [--source gmail:you@example.com] [--kind <kind>]\n"
    "                      [--name \"Display name\"] [--db /path/to/orvel.db]\n"
    "                      collect one export file (the formats below)\n"
    "  zelvar-collect onboard --self you@example.com[,addr2,\u2026]   guided first run\n"
    "  zelvar-collect drop-thunderbird --self you@example.com[,addr2,\u2026]\n"
    "                      [--server office365] [--include-local] [--list]\n"
    "                      collect the mail Thunderbird keeps on this machine\n"
    "  zelvar-collect drop-applemail --self you@example.com[,addr2,\u2026]\n"
    "                      [--account name] [--include-local] [--list]\n"
    "                      collect the mail Apple Mail keeps on this machine\n"
    "  zelvar-collect doctor [--server office365]\n"
    "                      which route can feed the store on this machine\n"
    "  zelvar-collect diagnose [--full] [--stdout]\n"
    "                      readable report \u2192 Desktop; never sent anywhere\n"
    "  zelvar-collect status [--db /path/to/orvel.db] [--json]\n"
    "                      what the store holds, per source\n"
    "  zelvar-collect search <words\u2026> [--source id] [--limit N] [--json] [--raw]\n"
    "                      [--db /path/to/orvel.db]\n"
    "                      find messages in the store's full-text index\n"
    "  zelvar-collect sources [--json] [--db /path/to/orvel.db]\n"
    "                      every source with its counts and what went into it\n"
    "  zelvar-collect forget <source-id> [--yes] [--db /path/to/orvel.db]\n"
    "                      remove a source and its messages from the store\n"
    "  zelvar-collect schedule [on --every 15 -- <command\u2026> | off]\n"
    "                      run a collecting command at an interval (macOS)\n"
    "  zelvar-collect version   print the version\n"
    "  zelvar-collect help [<command>]   a command's help\n"
    "\n"
    "drop reads: mbox, takeout .zip/.tgz, Outlook .pst/.ost, Outlook for Mac .olm,\n"
    "  Apple Mail exports (.mbox folders), .eml/.emlx\n"
    "--kind is one of: gmail, outlook, thunderbird, applemail, slack, teams\n"
    "A command's flags: zelvar-collect help <command> (or <command> --help).\n"
    "\n"
    "The store lives at ~/Library/Application Support/Zelvar/orvel.db (macOS) or\n"
    "%APPDATA%\\Zelvar\\orvel.db (Windows) unless --db overrides it.\n";

// Measures width in characters instead of bytes, since the usage holds dashes, arrows and ellipses
// that take three bytes in UTF-8. The text must be valid UTF-8, and one code point is taken as one
// column.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them and
  // they add 0; other bytes add 1. The ellipsis, bytes E2 80 A6, therefore counts once: E2 adds 1,
  // 80 and A6 add nothing.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Splits at newlines and drops them. Blank lines in the middle are kept as empty strings, but a
// final newline yields no extra entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Text that does not end in a newline still has its last line in cur; without this step that
  // line would escape the width check.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Every command a user can type, as the README and the man page list them.
const std::vector<std::string> kCommands = {
    "drop",   "onboard", "drop-thunderbird", "drop-applemail", "doctor",  "diagnose", "status",
    "search", "sources", "forget",           "schedule",       "version", "help"};

// Pins which stream and status go with which outcome. Usage goes to stderr with status 2, even
// when asked for with help, while the version goes to stdout with status 0, so a script can
// capture it.
TEST(EntryTest, UsageVersionAndUnknownWords) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Commands are case-sensitive, so "Drop" is unknown. The unknown word is echoed with its control
  // byte written out: the single byte 0x1b comes back as the four characters \x1b, so a terminal
  // shows the word and does not act on it. Words after "version" are ignored, even an undefined
  // flag.
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 2, "", kUsage},
      {{"--help"}, 2, "", kUsage},
      // A word that is not a command is named, last, where it stays in view.
      {{"Drop"}, 2, "", kUsage + "\nzelvar-collect: unknown command \"Drop\"\n"},
      {{"help", "nosuch\x1b[2J"}, 2, "", kUsage + "\nzelvar-collect: unknown command \"nosuch\\x1b[2J\"\n"},
      {{"version"}, 0, kVersionLine, ""},
      {{"--version"}, 0, kVersionLine, ""},
      {{"-v"}, 0, kVersionLine, ""},
      {{"version", "--bogus", "x"}, 0, kVersionLine, ""},
  };
  for (const Case& c : cases) {
    // Adds the argument list to a failure message, as the expectations below look alike for all
    // rows of the table.
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Help for a named command differs from the bare "help" above: it exits with 0, although the text
// still goes to stderr and stdout stays empty.
TEST(HelpTest, HelpOfACommandIsThatCommandsOwn) {
  TempDir home;
  CliResult help = Cli({"help", "drop"}, home.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_EQ(help.err,
            "Usage of drop:\n"
            "  -db string\n"
            "    \torvel.db path (default: per-OS app data dir)\n"
            "  -kind string\n"
            "    \tsource kind: gmail | outlook | thunderbird | applemail | slack | teams\n"
            "    \t(default \"gmail\")\n"
            "  -name string\n"
            "    \thuman display name for the source\n"
            "  -self string\n"
            "    \tcomma-separated addresses that are YOU (direction inference); required\n"
            "    \ton a source's first drop\n"
            "  -source string\n"
            "    \tsource id, e.g. gmail:you@example.com (default: <kind>:<first --self\n"
            "    \taddr>)\n"
            "\n"
            "zelvar-collect drop <file> --self you@example.com[,addr2,\u2026]\n"
            "                      [--source gmail:you@example.com] [--kind <kind>]\n"
            "                      [--name \"Display name\"] [--db /path/to/orvel.db]\n"
            "                      collect one export file (the formats below)\n"
            "Reads: mbox, takeout .zip/.tgz, Outlook .pst/.ost, Outlook for Mac .olm, Apple\n"
            "  Mail exports (.mbox folders), .eml/.emlx.\n"
            "A folder is read when it is an Apple Mail export or holds some.\n");
  // The same help however it is asked for.
  for (const char* flag : {"-h", "--help"}) {
    // "drop -h" and "drop --help" are compared with the output of "help drop" and not with a
    // second copy of the text, so a wording change needs editing in one place.
    CliResult same = Cli({"drop", flag}, home.path());
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.err, help.err);
  }

  // Every text a newcomer reads fits an 80-column terminal.
  std::vector<std::pair<std::string, std::string>> texts = {{"usage", kUsage}};
  // Gathers the help of each command for the width check below. Finding "zelvar-collect " plus the
  // name shows that the text holds that command's own synopsis and not just a list of flags.
  for (const std::string& cmd : kCommands) {
    CliResult r = Cli({"help", cmd}, home.path());
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.err.find("zelvar-collect " + cmd), std::string::npos) << r.err;
    texts.emplace_back(cmd, r.err);
  }
  // The general usage is the first entry and the command helps follow, so a line of 81 characters
  // in one of them fails with the name of its text and the line itself.
  for (const auto& [name, text] : texts) {
    for (const std::string& line : lines(text)) EXPECT_LE(codePoints(line), 80u) << name << ": " << line;
  }
  // Asking for help must not create the folder of the default store.
  EXPECT_FALSE(Exists(home / "Library"));
}

// The README shows the usage as the program prints it, so the formats,
// kinds and commands it lists are the program's own.
TEST(HelpTest, ReadmeShowsTheUsageAsPrinted) {
  // The README is reached from the fixtures directory, two levels up, so moving either one breaks
  // this path.
  const std::string readme = testutil::ReadFile(std::string(ZC_FIXTURES) + "/../../README.md");
  // The search includes the opening fence and the title line together, so other code blocks in the
  // README are passed over.
  const size_t start = readme.find("```\nzelvar-collect \u2014 Zelvar companion collector\n");
  ASSERT_NE(start, std::string::npos);
  // Skips the three backticks and the newline after them, 4 characters, so the comparison starts
  // at the title line.
  const size_t from = start + 4;
  // The usage holds no backticks, so the next fence is the one that closes the block. As kUsage
  // ends in a newline, the closing fence has to stand at the start of its own line for the texts
  // to match.
  const size_t end = readme.find("```", from);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(readme.substr(from, end - from), kUsage);
}

// The man page and the completion scripts are made from the command table
// the build installs; each names every command.
TEST(HelpTest, ManPageAndCompletionsNameEveryCommand) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    // Empty for the man page, which is not a shell script; the loop then stops after looking for
    // the names.
    std::string syntax_check;  // a shell that reads the script without running it
  };
  const Case cases[] = {
      {{"__man"}, ""},
      {{"__completion", "bash"}, "bash"},
      {{"__completion", "zsh"}, "zsh"},
      {{"__completion", "fish"}, "fish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // Taken by value because the name is rewritten for the man page: "drop-thunderbird" has to be
    // looked for as "drop\-thunderbird" there, while the completion scripts hold it unchanged.
    for (std::string cmd : kCommands) {
      // A man page writes a hyphen as "\-".
      if (c.args[0] == "__man") cmd = std::regex_replace(cmd, std::regex("-"), "\\-");
      EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
    }
    if (c.syntax_check.empty()) continue;
    // Written to a file because the shell's -n option is given a path to read. The shell's name
    // becomes the extension, so the three scripts do not overwrite each other.
    const std::string script = home / ("script." + c.syntax_check);
    testutil::WriteFile(script, r.out);
    // With sh -c, the words after the command string become $0 and $1, here the shell's name and
    // the script's path, so neither needs quoting inside the string. The exec makes the status
    // that of the syntax check itself. Status 77 is reserved for a shell that is not installed.
    CliResult checked = testutil::Run(
        "/bin/sh",
        {"-c", "command -v \"$0\" >/dev/null || exit 77; exec \"$0\" -n \"$1\"", c.syntax_check, script},
        {{"PATH", "/usr/bin:/bin"}});
    // A machine without zsh or fish skips that syntax check and does not fail; the search for
    // command names has already run by then.
    if (checked.status != 77) {
      EXPECT_EQ(checked.status, 0) << checked.err;
    }
  }
  // A shell without a completion script is a usage error, status 2, and not empty output with
  // status 0.
  CliResult other = Cli({"__completion", "tcsh"}, home.path());
  EXPECT_EQ(other.status, 2);
}

// Both a help request and a flag error write to stderr and leave stdout empty; only the status
// tells them apart, 0 for help and 2 for an error.
TEST(FlagErrorsTest, MessagesThenHelp) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // One dash or two mean the same, and messages name the flag with a single dash and without its
  // value: "--bogus=1" is reported as -bogus. Three dashes, or a dash followed directly by "=", is
  // a syntax error instead, and there the word is quoted as typed. The message comes first, then
  // the flags without the synopsis.
  const Case cases[] = {
      {{"status", "-h"}, 0, kStatusHelp},
      {{"status", "--help"}, 0, kStatusHelp},
      {{"status", "-help"}, 0, kStatusHelp},
      {{"status", "--h"}, 0, kStatusHelp},
      {{"status", "--bogus", "x"}, 2, "flag provided but not defined: -bogus\n" + kStatusFlags},
      {{"status", "--bogus=1"}, 2, "flag provided but not defined: -bogus\n" + kStatusFlags},
      {{"status", "---x"}, 2, "bad flag syntax: ---x\n" + kStatusFlags},
      {{"status", "-=x"}, 2, "bad flag syntax: -=x\n" + kStatusFlags},
      {{"status", "--db"}, 2, "flag needs an argument: -db\n" + kStatusFlags},
      {{"status", "--json=maybe"},
       2,
       "invalid boolean value \"maybe\" for -json: parse error\n" + kStatusFlags},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A missing store is a normal state for status: it exits with 0, prints to stdout, and must leave
// the disk as it was.
TEST(StatusTest, NoStoreCreatesNothing) {
  TempDir home;
  const std::string def = home.path() + "/Library/Application Support/Zelvar/orvel.db";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // An empty --db= falls back to the default path. In "status x --json" the flag comes after a
  // plain word, so it is not taken as a flag and the answer is text. The last row has a quote and
  // a backslash in the path, which JSON must escape: a"b\c is printed as a\"b\\c.
  const Case cases[] = {
      {{"status"},
       "orvel: no store yet at " + def + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n"},
      {{"status", "--db="},
       "orvel: no store yet at " + def + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n"},
      {{"status", "--json"},
       "{\"store\":\"" + def +
           "\",\"exists\":false,\"messages\":0,\"fts_rows\":0,\"sources\":[],\"size_bytes\":0,"
           "\"schema_version\":\"\"}\n"},
      {{"status", "x", "--json"},
       "orvel: no store yet at " + def + "\nDrop an export to build it: zelvar-collect drop <file.mbox>\n"},
      {{"status", "--json", "--db", home / "a\"b\\c/orvel.db"},
       "{\"store\":\"" + home.path() +
           "/a\\\"b\\\\c/orvel.db\",\"exists\":false,\"messages\":0,\"fts_rows\":0,\"sources\":[],"
           "\"size_bytes\":0,\"schema_version\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Cli(c.args, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // Checked after all the cases, as they share one home: neither the default folder nor the one
  // named with --db may have been created.
  EXPECT_FALSE(Exists(home / "Library"));
  EXPECT_FALSE(Exists(home / "a\"b\\c"));

  // Without --db the default path needs a home directory. A HOME that is set but empty counts as
  // not defined and is fatal with status 1, so the store never lands under a path built from an
  // empty string.
  CliResult nohome = testutil::Run(ZC_BINARY, {"status"}, {{"HOME", ""}});
  EXPECT_EQ(nohome.status, 1);
  EXPECT_EQ(nohome.err, "zelvar-collect: cannot resolve store path: $HOME is not defined\n");
}

// Builds a store through the library, then has the binary report it both ways. One source has mail
// and an open run and the other has nothing, so the output shows which parts depend on data.
TEST(StatusTest, ReportsAStoreAsTextAndJSON) {
  TempDir home;
  // The quote and backslash appear as they are in the text report and escaped in the JSON one.
  // Nothing here makes this folder, so store::Open has to.
  const std::string dir = home / "q\"b\\s";
  const std::string path = dir + "/orvel.db";
  {
    // The block ends with the store closed, so the binary later reads a finished file and not one
    // this process still has open.
    auto s = store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(
        store::EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "", {"me@example.com"}));
    ASSERT_TRUE(store::EnsureSource(*s, "a:empty", "outlook", "file-drop", "", {"x@example.com"}));
    // This run is never finished, which is why the reports below show its status as "running".
    auto run = store::BeginRun(*s, "gmail:me@example.com", "in.mbox#sha256:00");
    ASSERT_TRUE(run);
    auto tx = store::Tx::Begin(*s);
    ASSERT_TRUE(tx);
    // The same message object is inserted twice with only the direction, time and message ID
    // changed. Both rows keep one ThreadKey, so the source has 1 in, 1 out and 1 thread.
    store::Message m;
    m.SourceID = "gmail:me@example.com";
    m.Direction = "out";
    m.TS = "2025-03-13T09:12:44+01:00";
    m.ThreadKey = "root@example.com";
    m.MessageID = "one@example.com";
    ASSERT_TRUE(store::InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    m.Direction = "in";
    // An offset unlike the first message's shows that the span prints the times as stored:
    // 10:00:00+00:30 stays so and is not turned into 09:30:00Z.
    m.TS = "2025-03-14T10:00:00+00:30";
    m.MessageID = "two@example.com";
    ASSERT_TRUE(store::InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    // The commit must come before the close, as the counts below rely on both rows being in the
    // file.
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE(s->Close());
  }
  // The run's start time is the collector's own clock: replaced before comparing.
  const std::regex now(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  CliResult text = Cli({"status", "--db", path}, home.path());
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  // The size of the file is not fixed by this test, so only its form, one decimal and MB, is
  // required. The JSON check below compares the exact byte count instead.
  const std::regex size(R"(\d+\.\d MB)");
  // a:empty was added second but is listed first, so the report does not follow the order of
  // insertion. Having no messages and no run, it gets no span and no last run line.
  EXPECT_EQ(std::regex_replace(std::regex_replace(text.out, now, "NOW"), size, "SIZE MB"),
            "orvel: " + path +
                "\n"
                "  messages: 2 (fts rows: 2)\n"
                "  source a:empty (outlook, file-drop)\n"
                "    in: 0  out: 0  threads: 0\n"
                "    addresses: x@example.com\n"
                "  source gmail:me@example.com (gmail, file-drop)\n"
                "    in: 1  out: 1  threads: 1\n"
                "    span: 2025-03-13T09:12:44+01:00 \u2192 2025-03-14T10:00:00+00:30\n"
                "    last run: NOW (running)\n"
                "    addresses: me@example.com\n"
                "  on disk: SIZE MB (schema version 2)\n");
  // JSON keeps the same keys for both sources: where the text report leaves a line out, a:empty
  // has empty strings for first_ts, last_ts and last_run_at. The size is read from disk after the
  // command has ended and must equal the one it printed.
  CliResult json = Cli({"status", "--json", "--db", path}, home.path());
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(
      std::regex_replace(json.out, now, "NOW"),
      "{\"store\":\"" + home.path() +
          "/q\\\"b\\\\s/orvel.db\",\"exists\":true,\"messages\":2,\"fts_rows\":2,"
          "\"sources\":[{\"source_id\":\"a:empty\",\"kind\":\"outlook\",\"channel\":\"file-drop\",\"in\":0,"
          "\"out\":0,\"first_ts\":\"\",\"last_ts\":\"\",\"threads\":0,\"last_run_at\":\"\",\"last_run_"
          "status\":\"\",\"self_addrs\":[\"x@example.com\"],\"last_run_error\":\"\"},"
          "{\"source_id\":\"gmail:me@example.com\",\"kind\":\"gmail\",\"channel\":\"file-drop\",\"in\":1,"
          "\"out\":1,"
          "\"first_ts\":\"2025-03-13T09:12:44+01:00\",\"last_ts\":\"2025-03-14T10:00:00+00:30\",\"threads\":"
          "1,"
          "\"last_run_at\":\"NOW\",\"last_run_status\":\"running\",\"self_addrs\":[\"me@example.com\"],"
          "\"last_run_error\":\"\"}],\"size_bytes\":" +
          std::to_string(std::filesystem::file_size(path)) + ",\"schema_version\":\"2\"}\n");
  // The report closes the store: no side files are left.
  EXPECT_FALSE(Exists(path + "-wal"));
}

TEST(StatusTest, AddressesAndTheLastRunsErrorOnItsFirstLine) {
  TempDir home;
  const std::string path = home / "orvel.db";
  {
    auto s = store::Open(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(store::EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "",
                                    {"me@example.com", "Me@Work.example"}));
    auto run = store::BeginRun(*s, "gmail:me@example.com", "x");
    ASSERT_TRUE(run);
    // Sets the run to "failed" through the library. The error text given here is replaced below,
    // and the status stays.
    ASSERT_TRUE(store::FinishRun(*s, *run, 0, 0, "failed", "insert: disk full"));
    ASSERT_TRUE(s->Close());
  }
  // Another writer's error text of two lines.
  sqlite3* db = nullptr;
  // Plain SQLite is used to write the error directly, without going through FinishRun. char(10) is
  // the newline, and the UPDATE needs no WHERE because this store has a single run.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE collect_runs SET error = 'first line' || char(10) || 'second'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // Closed before the binary opens the same file, so the two never hold it at once.
  sqlite3_close(db);

  // Only the first line of the error is shown, with an ellipsis for the rest. Matching from the
  // status through to "on disk" also proves the order of the lines and that "second" is not
  // printed between them.
  CliResult text = Cli({"status", "--db", path}, home.path());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("    last run: "), std::string::npos) << text.out;
  // Addresses are kept as the store keeps them: lower-cased.
  EXPECT_NE(text.out.find(" (failed)\n    addresses: me@example.com, me@work.example\n"
                          "    last error: first line\u2026\n  on disk: "),
            std::string::npos)
      << text.out;
  // The error is cut in JSON as well: a program reading it gets "first line" and the ellipsis, not
  // the full stored text.
  CliResult json = Cli({"status", "--json", "--db", path}, home.path());
  EXPECT_NE(
      json.out.find("\"last_run_status\":\"failed\",\"self_addrs\":[\"me@example.com\",\"me@work.example\"],"
                    "\"last_run_error\":\"first line\u2026\"}"),
      std::string::npos)
      << json.out;
}

// Covers two paths that exist but cannot be a store. Unlike a missing file, which is reported with
// status 0, these end with status 1, and both get the same message on stderr.
TEST(StatusTest, UnusableStoreIsFatal) {
  TempDir home;
  ASSERT_EQ(mkdir((home / "folder").c_str(), 0755), 0);
  // 2048 bytes of "z" do not start with the header an SQLite file must have, so the file is there
  // and not empty but is no database.
  testutil::WriteFile(home / "junk.db", std::string(2048, 'z'));
  for (const std::string& p : {home / "folder", home / "junk.db"}) {
    SCOPED_TRACE(p);
    CliResult r = Cli({"status", "--db", p}, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelvar-collect: " + p + " is not a Zelvar store\n");
  }
}

// Three messages, each with its own sender, subject and time.
std::string threeMessages(const std::string& tag) {
  std::string out;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    // The "From " line starts a message in an mbox file, and the blank lines end the headers and
    // the body. The number is also the last digit of the minute, 09:11 to 09:13, so the loop
    // cannot go past 9 without writing an invalid time.
    out += "From sender" + n + "@example.org Thu Mar 13 09:1" + n +
           ":00 2025\n"
           "From: Sender " +
           n + " <sender" + n +
           "@example.org>\n"
           "To: me@example.com\n"
           "Subject: " +
           tag + " " + n +
           "\n"
           "Date: Thu, 13 Mar 2025 09:1" +
           n +
           ":00 +0000\n"
           "Message-ID: <" +
           tag + n +
           "@example.org>\n"
           "\n"
           "body " +
           n + "\n\n";
  }
  return out;
}

// Gives each test a fresh home with a mailbox of three messages and a path for a store that does
// not exist yet. Since the fixture only names the store, its presence afterwards shows that a
// command created it.
class GuardTest : public testing::Test {
 protected:
  // home_ is constructed before this body runs, so mbox() already has a directory to point into.
  GuardTest() { testutil::WriteFile(mbox(), threeMessages("lunch")); }
  CliResult Run(const std::vector<std::string>& args) { return Cli(args, home_.path()); }
  std::string mbox() const { return home_ / "box.mbox"; }
  std::string db() const { return home_ / "orvel.db"; }
  TempDir home_;
};

// A --self that is not an address or a --kind the store does not know is a
// flag error, found before anything is opened, in every command taking it.
TEST_F(GuardTest, SelfAndKindAreCheckedBeforeAnythingIsStored) {
  // The full list, in this order, is part of the message; a new kind has to be added here as well
  // as in the usage text.
  const std::string kinds = "use one of gmail, outlook, thunderbird, applemail, slack, teams";
  struct Case {
    std::vector<std::string> args;
    std::string err_has;
  };
  const Case cases[] = {
      {{"drop", mbox(), "--self", "notanaddress", "--db", db()},
       "invalid value \"notanaddress\" for -self: not an e-mail address"},
      {{"drop", mbox(), "--self", "me@example.com,@example.com", "--db", db()}, "\"@example.com\""},
      {{"drop", mbox(), "--self", "me@", "--db", db()}, "\"me@\""},
      {{"drop", mbox(), "--self", "a b@example.com", "--db", db()}, "\"a b@example.com\""},
      {{"drop", mbox(), "--self", "me@example.com", "--kind", "yahoo", "--db", db()},
       "invalid value \"yahoo\" for -kind: " + kinds},
      {{"drop-thunderbird", "--self", "me@example.com", "--kind", "Gmail", "--db", db()}, kinds},
      {{"drop-applemail", "--self", "not-me", "--db", db()}, "\"not-me\""},
      {{"onboard", "--self", "me at example.com"}, "\"me at example.com\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CliResult r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // The flag error is followed by the command's flags, as every flag error is.
    EXPECT_NE(r.err.find("\nUsage of "), std::string::npos) << r.err;
    // The mailbox is readable and the store path usable, so a check made too late would leave a
    // store behind here.
    EXPECT_FALSE(Exists(db()));
  }
}

TEST_F(GuardTest, AnAddressWrittenWithItsNameIsTheAddress) {
  CliResult r =
      Run({"drop", mbox(), "--self", "Me <Me@Example.com>, Work Me <me@work.example>", "--db", db()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  source:   gmail:me@example.com\n"), std::string::npos) << r.out;
  // Reads the table itself, because the command's output shows just the first address. The
  // comparison is with the exact stored JSON, so both the order of the addresses and their case
  // matter.
  testutil::StoreQuery reader(db());
  EXPECT_EQ(reader.Int(
                "SELECT COUNT(*) FROM sources WHERE self_addrs = '[\"me@example.com\",\"me@work.example\"]'"),
            1);
}

// A second source holding the same mail (a mistyped --self makes one) is
// pointed out, and nothing is refused for it.
TEST_F(GuardTest, MessagesAlreadyStoredUnderAnotherSourceAreNamed) {
  // The store starts with three messages under the correct address; the next drop reads the same
  // file with two letters swapped in the domain.
  ASSERT_EQ(Run({"drop", mbox(), "--self", "me@example.com", "--db", db()}).status, 0);
  CliResult again = Run({"drop", mbox(), "--self", "me@exmaple.com", "--db", db()});
  EXPECT_EQ(again.status, 0) << again.err;
  // The messages count as new and not as duplicates because duplicates are judged within one
  // source. The overlap line is what tells the user that all 3 are stored elsewhere, and it names
  // that source.
  EXPECT_EQ(again.out, "dropped box.mbox \u2192 " + db() +
                           "\n"
                           "  source:   gmail:me@exmaple.com\n"
                           "  messages: 3 new, 0 duplicate, 0 skipped\n"
                           "  overlap:  3 of the 3 new messages are in source gmail:me@example.com too\n"
                           "            (a different --self, --kind or --source makes a new source)\n");
  testutil::StoreQuery reader(db());
  // The notice changes nothing in the store: 3 messages under each of the two sources make 6.
  EXPECT_EQ(reader.Int("SELECT COUNT(*) FROM messages"), 6);

  // Other mail into a third source: nothing to say.
  testutil::WriteFile(home_ / "other.mbox", threeMessages("budget"));
  // This mail has the same senders and times as the first file but other subjects and Message-IDs,
  // so a match on sender and time alone would wrongly report an overlap here.
  CliResult other = Run({"drop", home_ / "other.mbox", "--self", "you@example.com", "--db", db()});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.out.find("overlap"), std::string::npos) << other.out;
}

// A file collected before and unchanged since ends at once, and says so
// rather than "0 new, 0 duplicate"; once it changes, it is read again.
TEST_F(GuardTest, AnUnchangedFileSaysItIsUnchanged) {
  ASSERT_EQ(Run({"drop", mbox(), "--self", "me@example.com", "--db", db()}).status, 0);
  // Repeats the first drop exactly, with the same file, source and store, so nothing differs
  // except that the file has been collected already.
  CliResult again = Run({"drop", mbox(), "--self", "me@example.com", "--db", db()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out,
            "dropped box.mbox \u2192 " + db() +
                "\n"
                "  source:   gmail:me@example.com\n"
                "  messages: none read \u2014 the file is unchanged since it was last collected\n");
  // The file now holds six messages, the three already stored and three with new Message-IDs.
  // Reading it again must add just the latter, so "3 new" shows both that the change was noticed
  // and that the old mail was not stored twice.
  testutil::WriteFile(mbox(), threeMessages("lunch") + threeMessages("budget"));
  CliResult grown = Run({"drop", mbox(), "--self", "me@example.com", "--db", db()});
  EXPECT_NE(grown.out.find("  messages: 3 new, "), std::string::npos) << grown.out;
}

// Off a Mac, onboard and schedule say so before any question or listing.
TEST(NotAMacTest, OnboardAndScheduleSayTheyNeedMacOSFirst) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  // An answer is waiting on stdin, so a question would not hang the test; it would show up in the
  // output instead. The empty stdout below proves that the refusal came first.
  CliResult onboard = testutil::RunWithInput(ZC_BINARY, {"onboard", "--self", "me@example.com"}, env, "y\n");
  EXPECT_EQ(onboard.status, 1);
  EXPECT_EQ(onboard.out, "");
  // The message repeats the address given with --self inside the suggested command, so the user
  // can run it after filling in the file.
  EXPECT_EQ(onboard.err,
            "zelvar-collect: onboard needs macOS: hdiutil was not found, so Thunderbird cannot be installed "
            "here; collect an export instead: zelvar-collect drop <file> --self me@example.com\n");
  // Without arguments there is nothing to set up or remove, yet the command still refuses with
  // status 1 and prints nothing to stdout.
  CliResult schedule = testutil::Run(ZC_BINARY, {"schedule"}, env);
  EXPECT_EQ(schedule.status, 1);
  EXPECT_EQ(schedule.out, "");
  EXPECT_NE(schedule.err.find("scheduling needs macOS"), std::string::npos) << schedule.err;
  // Nothing was logged or stored.
  EXPECT_FALSE(Exists(home / "Library"));
}

}  // namespace
}  // namespace zc
