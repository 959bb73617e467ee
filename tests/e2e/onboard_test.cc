// The guided first run, driven as the real binary with answers typed ahead,
// stand-ins for the system tools first on PATH and a made-up Applications
// folder. Nothing here touches the network or the real /Applications.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::Exists;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// onboard() puts this folder first on PATH, so that curl, hdiutil, codesign, cp and open are taken
// from here; what they were started with is read back by commands().
const std::string kFakeBin = std::string(ZC_FIXTURES) + "/../e2e/fakebin";
const std::string kBin = ZC_BINARY;

// One text per row, columns joined with "|"; NULL as "<null>".
std::vector<std::string> query(const std::string& db, const std::string& sql) {
  // Opened for writing because one test creates a trigger through this function. Without the
  // create flag a missing store is an error here, not a new empty file that would upset later
  // checks for its existence.
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << db;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(h);
  std::vector<std::string> out;
  int rc;
  // A statement that failed to prepare leaves st null: the loop is passed over, the result is
  // empty, and finalizing null does nothing. A statement without rows, such as CREATE TRIGGER,
  // does its work in the first step and ends the loop.
  while (st != nullptr && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      std::string cell = "<null>";
      // SQLite gives a null pointer as the text of a NULL column, and assign cannot take that, so
      // the type is looked at first.
      if (sqlite3_column_type(st, c) != SQLITE_NULL) {
        // Numbers come back as decimal text, which is why sums and counts can be compared as
        // "2|2|4". Taking the length from SQLite keeps a text with a zero byte in it whole.
        cell.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                    static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      row += (c == 0 ? "" : "|") + cell;
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// The subject is used for the Message-ID and the body too, so messages with different subjects
// differ in all three. The date goes unchanged into both the envelope line and the Date header.
std::string message(const std::string& from, const std::string& subject, const std::string& date) {
  return "From - " + date + "\nFrom: " + from + "\nTo: someone@example.org\nSubject: " + subject +
         "\nMessage-ID: <" + subject + "@example.org>\nDate: " + date + "\n\nBody of " + subject + "\n\n";
}

// The texts of the run, as the user is meant to read them.
const std::string kGreeting =
    "Zelvar — let's get your mail talking to your Claude.\n"
    "Your mail stays on this machine. The only download is Thunderbird itself,\n"
    "from Mozilla — nothing about you goes the other way.\n";
// The heading is kept apart from the question because a run with --yes prints the heading and goes
// straight on to the installation.
const std::string kInstallHead =
    "\n▸ First, a small mail reader (Thunderbird — free, made by Mozilla).\n"
    "  It syncs your mailbox onto this machine; Zelvar reads only that local copy.\n";
// The questions end without a line feed. Typed input is not echoed into the captured output, so
// after a typed answer the next text follows on the same line.
const std::string kInstallQuestion = "Install Thunderbird now? [Y/n] ";
const std::string kInstalling =
    "  downloading Thunderbird (official Mozilla build)…\n"
    "  installing to Applications…\n"
    "  ✓ Thunderbird installed.\n";
const std::string kSignIn =
    "\n▸ Now connect your mailbox — the only sign-in of the whole setup, and it's\n"
    "  Microsoft's own window: your password and MFA go to Microsoft, never to Zelvar.\n"
    "  In Thunderbird: enter your name + email → Continue → sign in when the\n"
    "  Microsoft window appears → done. Then: right-click your account → Settings →\n"
    "  Synchronization & Storage → keep messages on this computer.\n";
// Apart from the guidance above for the same reason as the install question: with --yes the
// guidance is printed and the wait is left out.
const std::string kSignInWait = "Sign in and let folders appear — press Enter when done. ";
// Without --yes the watch ends with a line feed of its own, which the tests add as "\n" before
// kCollecting. With --yes the two texts follow each other directly.
const std::string kSync =
    "\n▸ Letting your mail sync down — keep Thunderbird open while it works.\n"
    "  Live view (Enter to continue anytime; collecting early is safe — a later\n"
    "  re-run picks up the rest for free):\n";
const std::string kCollecting =
    "\n▸ Collecting into your local store…\n"
    "  (Anything you've deleted — here or in Outlook over the years — is left out:\n"
    "  deleted and junk folders are never collected.)\n";
const std::string kNothingSynced =
    "\n"
    "  Nothing has synced yet. Usually this just needs more time — or your company\n"
    "  blocks mail apps entirely; in that case IT-ONE-PAGER.md (in this same folder)\n"
    "  is the one page to send your IT team.\n";
// Expected whenever Claude.app is missing, even if the extension file lies beside the binary.
// kNoMcpb is for the opposite case: the app is there and the file is not.
const std::string kNoClaude =
    "\n▸ One thing this Mac doesn't have yet: the Claude Desktop app.\n"
    "  Install it from https://claude.ai/download, then double-click zelvar.mcpb\n"
    "  inside the zelvar-kit folder in your Downloads — that's the whole\n"
    "  remaining step. Leave the store field BLANK; it finds your store itself.\n";
const std::string kNoMcpb =
    "\n▸ Extension file: open the zelvar-kit folder in your Downloads and double-click\n"
    "  zelvar.mcpb; leave the store field blank.\n";
const std::string kExtensionHead = "\n▸ Last step: the Zelvar extension for Claude Desktop.\n";
const std::string kExtensionQuestion = "Open the extension installer now? [Y/n] ";
const std::string kExtensionOpened =
    "  In the Claude window: Install → leave the store field BLANK (it finds your\n"
    "  store by itself) → restart Claude Desktop.\n";
// The same sentence is expected twice: on standard error after the program's name, and in the step
// log after "stopped:".
const std::string kNoSyncError = "no synced Thunderbird stores found yet — let sync run, then re-run onboard";

// Both arguments are texts as printed, not as given to the program. A path with a blank has to be
// passed in already quoted, and the addresses joined by commas without blanks.
std::string closing(const std::string& bin, const std::string& self) {
  return "\n▸ First light — ask your Claude:\n"
         "  « What does Zelvar know? »\n"
         "  « Search my mail for <something you actually care about> »\n"
         "\n"
         "Refresh later = open Thunderbird (it syncs), then run:\n"
         "  " +
         bin + " drop-thunderbird --self " + self + "\n";
}

// This wording holds while the home has a Desktop folder. The hint closes the runs that fail; a
// declined installation ends without it.
std::string diagnoseHint(const std::string& bin) {
  return "\n"
         "If you're sending this to us: run\n"
         "  " +
         bin +
         " diagnose\n"
         "— a small readable file lands on your Desktop; look it over, then reply with\n"
         "it to the message that brought you this kit.\n";
}

// "✓ <folder padded to 40> +N messages", as the store ingest reports a folder.
std::string storeLine(const std::string& folder, int added) {
  // The width is counted in bytes. "outlook.office365.com/INBOX" has 27, so 13 blanks are added
  // and one more stands before the plus sign. A name of 40 bytes or more gets just that one blank.
  return "  ✓ " + folder + std::string(folder.size() < 40 ? 40 - folder.size() : 0, ' ') + " +" +
         std::to_string(added) + " messages\n";
}

// Gives each test a temporary root with its own home, Applications, tmp and work folders, and
// points the program at them through the environment. A test first lays out apps and mail, then
// calls onboard(), and afterwards looks at the output, the store, the step log and the log of
// started tools. Runs within one test share all of these, so logs and store carry over from one
// call to the next.
class OnboardTest : public ::testing::Test {
 protected:
  OnboardTest() {
    // The Desktop folder decides the wording of the closing hint. The tmp folder starts empty, so
    // that a test can tell whether an installation left something behind.
    for (const char* d : {"home", "home/Desktop", "Applications", "tmp", "work"})
      std::filesystem::create_directories(root_ / d);
  }

  // All of typed is ready on standard input from the start. Once it is used up the program sees
  // the end of input, which takes the default answer to a question and ends the sync watch at
  // once.
  CliResult onboard(std::vector<std::string> args, const std::string& typed,
                    const std::map<std::string, std::string>& extra = {}, const std::string& bin = kBin) {
    args.insert(args.begin(), "onboard");
    std::map<std::string, std::string> env = {
        {"HOME", home()},
        {"TZ", "UTC"},
        {"PATH", kFakeBin + ":/usr/bin:/bin"},
        {"TMPDIR", root_ / "tmp"},
        {"ZELVAR_TEST_APPLICATIONS_DIR", apps()},
        {"FAKE_LOG", root_ / "commands.log"},
    };
    // Applied last, so a test can replace one of the values above as well as add its own, such as
    // FAKE_CURL_FAIL.
    for (const auto& [k, v] : extra) env[k] = v;
    return testutil::RunWithInput(bin, args, env, typed, root_ / "work");
  }

  std::string home() const { return root_ / "home"; }
  std::string apps() const { return root_ / "Applications"; }
  // The place the program uses without --db, derived from HOME. The drop command run in a later
  // test ends up in the same store this way.
  std::string db() const { return root_ / "home/Library/Application Support/Zelvar/orvel.db"; }
  std::string operator/(std::string_view name) const { return root_ / name; }

  // An empty folder of the right name is enough to make the run take the app as installed.
  void installApp(const std::string& name) { std::filesystem::create_directories(apps() + "/" + name); }

  // A profile whose Office 365 account has synced an inbox (two messages in,
  // one the user sent from another machine) and a Sent folder.
  std::string syncAccount() {
    // The server folder's name contains office365, the server filter that the sign-in entry of the
    // step log reports.
    const std::string srv =
        home() + "/Library/Thunderbird/Profiles/k3x.default-release/ImapMail/outlook.office365.com";
    std::filesystem::create_directories(srv);
    // The third message comes from the user's own address in other letter case. It has to count as
    // sent although it lies in the inbox, so this folder adds two received messages and one sent.
    WriteFile(srv + "/INBOX",
              message("Ann <ann@example.org>", "budget", "Thu, 13 Mar 2025 09:12:44 +0000") +
                  message("Bob <bob@example.org>", "lunch", "Fri, 14 Mar 2025 10:00:00 +0000") +
                  message("Me <ME@example.com>", "note-to-self", "Sat, 15 Mar 2025 08:00:00 +0000"));
    // An index file beside the folder, not mail. The full comparison of the output shows that it
    // gets no report line.
    WriteFile(srv + "/INBOX.msf", "index");
    WriteFile(srv + "/Sent", message("Me <me@example.com>", "reply", "Sun, 16 Mar 2025 12:30:00 +0000"));
    // A folder of the deleted kind: its message must stay out of the store, which leaves four of
    // the five written here.
    WriteFile(srv + "/Trash", message("Eve <eve@example.org>", "old", "Mon, 10 Mar 2025 12:30:00 +0000"));
    return srv;
  }

  // The step log without its times: "[step] message" per entry.
  std::vector<std::string> stepLog() const {
    const std::string path = root_ / "home/Library/Application Support/Zelvar/onboard.log";
    std::vector<std::string> out;
    if (!Exists(path)) return out;
    // The time may end in Z or in an offset such as +01:00. The second group starts at the bracket
    // of the step name, so the time is checked for its form and then left out of the comparison.
    static const std::regex entry(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) (\[.*)$)");
    // The loop keeps the returned vector alive until it ends, so the views into its strings stay
    // valid.
    for (std::string_view line : [&] {
           std::vector<std::string> lines;
           std::string all = ReadFile(path), cur;
           for (char c : all) {
             if (c == '\n') {
               lines.push_back(cur);
               cur.clear();
             } else {
               cur += c;
             }
           }
           // Whatever is left over here had no line feed after it. It is reported as a failure and
           // not added to the lines.
           EXPECT_TRUE(cur.empty()) << "last entry without a line feed";
           return lines;
         }()) {
      std::smatch m;
      std::string l(line);
      if (std::regex_match(l, m, entry)) {
        out.push_back(m[2]);
      } else {
        // A malformed line fails the test, but reading goes on, so the entries after it still show
        // up in the comparison.
        ADD_FAILURE() << "not a log entry: " << l;
      }
    }
    return out;
  }

  // The names (and first argument) of the system tools the run started.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    const std::string path = root_ / "commands.log";
    if (!Exists(path)) return out;
    std::string all = ReadFile(path);
    size_t start = 0;
    while (start < all.size()) {
      size_t nl = all.find('\n', start);
      std::string line = all.substr(start, nl - start);
      start = nl + 1;
      // Entries that begin with "folder " are passed over, so the tests compare nothing but tool
      // starts.
      if (line.rfind("folder ", 0) == 0) continue;
      out.push_back(line);
    }
    return out;
  }

  // The output with the rewritten progress states dropped; `last` receives
  // the final state.
  static std::string withoutProgress(const std::string& out, std::string* last = nullptr) {
    static const std::regex progress("\r  …([0-9]+) collected");
    std::smatch m;
    std::string rest = out;
    std::string result;
    // The text before a match is kept, the match dropped, and the search goes on behind it. "a\r
    // …1 collected\r  …2 collectedb" gives "ab", with "\r  …2 collected" in last. The match refers
    // into rest, so its parts are copied out before rest is replaced.
    while (std::regex_search(rest, m, progress)) {
      result += m.prefix();
      if (last != nullptr) *last = m[0];
      rest = m.suffix();
    }
    return result + rest;
  }

  TempDir root_;
};

TEST_F(OnboardTest, DecliningTheInstallationStopsCleanly) {
  // The address is given in mixed case because the repeated command line and the log must show it
  // as typed. The lower-case form belongs to the store, as the test of a synced account shows.
  CliResult r = onboard({"--self", "Me@Example.com"}, "n\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kGreeting + kInstallHead + kInstallQuestion +
                       "Stopped. Re-run when ready:\n"
                       "  " +
                       kBin + " onboard --self Me@Example.com\n");
  EXPECT_EQ(stepLog(), (std::vector<std::string>{"[onboard] started (self=Me@Example.com)",
                                                 "[onboard] stopped: declined the installation"}));
  // Declining counts as a normal end with status 0, and it comes before any tool is started or a
  // store created.
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(Exists(db()));
}

TEST_F(OnboardTest, FailedInstallationEndsWithTheManualFallback) {
  // Empty input: every question takes its default, so the installation runs.
  CliResult r = onboard({"--self", "me@example.com"}, "", {{"FAKE_CURL_FAIL", "1"}});
  // One text serves four places: the error output, the explanation on screen and two entries of
  // the step log. It joins the exit status with curl's own message.
  const std::string why =
      "download failed: exit status 6 (curl: (6) Could not resolve host: download.mozilla.org)";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelvar-collect: " + why + "\n");
  // The line feed after the question is printed because the input ended without a typed line.
  // After a typed answer there is none, as the declining test shows.
  EXPECT_EQ(r.out, kGreeting + kInstallHead + kInstallQuestion + "\n" +
                       "  downloading Thunderbird (official Mozilla build)…\n"
                       "  That didn't work (" +
                       why +
                       ").\n"
                       "  Manual fallback: https://www.thunderbird.net → download → drag to Applications,\n"
                       "  then re-run:  " +
                       kBin + " onboard --self me@example.com\n" + diagnoseHint(kBin));
  EXPECT_EQ(stepLog(),
            (std::vector<std::string>{"[onboard] started (self=me@example.com)",
                                      "[thunderbird-install] failed: " + why, "[onboard] stopped: " + why}));
  EXPECT_FALSE(Exists(apps() + "/Thunderbird.app"));
  // A failed download must clean up after itself and leave no half-made app, which the next run
  // would take for an installed one.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
}

TEST_F(OnboardTest, YesInstallsWithoutAskingAndStopsWhenNothingSynced) {
  // Typed answers that would decline everything: --yes never reads them.
  CliResult r = onboard({"--yes", "--self", "me@example.com"}, "n\nn\nn\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelvar-collect: " + kNoSyncError + "\n");
  EXPECT_EQ(r.out, kGreeting + kInstallHead + kInstalling + kSignIn + kSync + kCollecting + kNothingSynced +
                       diagnoseHint(kBin));
  EXPECT_EQ(stepLog(), (std::vector<std::string>{
                           "[onboard] started (self=me@example.com)",
                           "[thunderbird-install] ok (" + apps() + "/Thunderbird.app)",
                           "[sign-in] waiting for the Thunderbird account (server filter: office365)",
                           "[collect] no synced stores found",
                           "[onboard] stopped: " + kNoSyncError,
                       }));
  const std::vector<std::string> cmds = commands();
  // Asserted, not just expected, since the entries are read by index from here on.
  ASSERT_EQ(cmds.size(), 7u);
  EXPECT_EQ(cmds[0].substr(0, 5), "curl ");
  EXPECT_EQ(cmds[1].substr(0, 17), "hdiutil [attach] ");
  // The folder of the mounted image is not known beforehand, so the app's path is taken from the
  // last bracketed argument. The last bracket is needed because the signature requirement holds
  // brackets as well; the length leaves out the closing one.
  const std::string app = cmds[2].substr(cmds[2].rfind('[') + 1, cmds[2].size() - cmds[2].rfind('[') - 2);
  EXPECT_EQ(cmds[2],
            "codesign [--verify] [--deep] [--strict] "
            "[-R=anchor apple generic and certificate leaf[subject.OU] = \"43AQ936H96\"] [" +
                app + "]");
  // The path copied is the one whose signature was checked just before. The copy goes to a hidden
  // partial name, so a copy cut short is not found as Thunderbird.app; that the final name exists
  // is checked below.
  EXPECT_EQ(cmds[3], "cp [-R] [" + app + "] [" + apps() + "/.Thunderbird.app.zelvar-partial]");
  EXPECT_EQ(cmds[4].substr(0, 17), "hdiutil [detach] ");
  // Opened once after the installation and once for the sign-in.
  EXPECT_EQ(cmds[5], "open [" + apps() + "/Thunderbird.app]");
  EXPECT_EQ(cmds[6], "open [" + apps() + "/Thunderbird.app]");
  EXPECT_TRUE(Exists(apps() + "/Thunderbird.app"));
  // Covers the download and anything else the installation put into TMPDIR: the folder must be
  // empty again although the run itself ended with an error.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
  EXPECT_FALSE(Exists(db()));
}

TEST_F(OnboardTest, SyncedAccountIsCollectedAndSummarised) {
  installApp("Thunderbird.app");
  syncAccount();
  // Empty input: the watch ends at once with the end of input.
  CliResult r = onboard({"--self", " Me@Example.com , two@example.org"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // What the store holds decides the summary lines.
  const auto counts = query(
      db(), "SELECT SUM(direction = 'in'), SUM(direction = 'out'), COUNT(DISTINCT thread_key) FROM messages");
  // Received are budget and lunch, sent are note-to-self and reply, and each is a conversation of
  // its own. The message in Trash is in none of the three numbers.
  ASSERT_EQ(counts, std::vector<std::string>{"2|2|4"});
  std::string last_progress;
  const std::string out = withoutProgress(r.out, &last_progress);
  // The last state must agree with the final count. The states before it are dropped by
  // withoutProgress and not compared.
  EXPECT_EQ(last_progress, "\r  …4 collected");
  // The output is compared as a whole, so a line for INBOX.msf or a change in the order of the
  // stages would fail here. The addresses are printed without the blanks typed around them but in
  // their typed letter case.
  EXPECT_EQ(out, kGreeting + kSync + "\n" + kCollecting + "\n" + storeLine("outlook.office365.com/INBOX", 3) +
                     storeLine("outlook.office365.com/Sent", 1) + "  · outlook.office365.com/Trash" +
                     std::string(40 - 27, ' ') +
                     " excluded (deleted/junk-class folder — never collected)\n"
                     "\n▸ Your store, on this machine (" +
                     db() +
                     "):\n"
                     "  4 messages collected — 2 received, 2 sent, 4 conversations\n"
                     "  covering 2025-03-13 → 2025-03-16\n"
                     "  (That's what has synced so far — later collects add to it.)\n" +
                     kNoClaude + closing(kBin, "Me@Example.com,two@example.org"));
  EXPECT_EQ(stepLog(), (std::vector<std::string>{
                           "[onboard] started (self=Me@Example.com,two@example.org)",
                           "[collect] found 1 profile(s)",
                           "[collect] done: 4 new, 0 dup, 0 skipped",
                           "[extension] claude desktop absent — install pointer shown",
                           "[onboard] completed",
                       }));
  // The first address, in lower case, names the source; the full list is stored beside it, also in
  // lower case. That keeps the source the same when a later run leaves out the second address.
  EXPECT_EQ(query(db(), "SELECT source_id, kind, channel, display_name, self_addrs FROM sources"),
            std::vector<std::string>{"thunderbird:me@example.com|thunderbird|local-store|Thunderbird bridge|"
                                     "[\"me@example.com\",\"two@example.org\"]"});
  EXPECT_EQ(query(db(), "SELECT input_ref, status, error, messages_new, messages_dup FROM collect_runs"),
            std::vector<std::string>{"onboard:thunderbird|ok|<null>|4|0"});
  EXPECT_FALSE(Exists(db() + "-wal"));  // closed, log folded back for the extension

  // Again: nothing changed, so no folder is read, and a second run record
  // is opened.
  CliResult again = onboard({"--self", "me@example.com"}, "");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(storeLine("outlook.office365.com/INBOX", 0)), std::string::npos);
  // The log is added to, not started anew. The first run left entries 0 to 4, so the second run's
  // start is entry 5, its profile count 6 and its result 7.
  EXPECT_EQ(stepLog()[7], "[collect] done: 0 new, 0 dup, 0 skipped");
  EXPECT_EQ(query(db(), "SELECT status, messages_new, messages_dup FROM collect_runs ORDER BY run_id"),
            (std::vector<std::string>{"ok|4|0", "ok|0|0"}));
}

TEST_F(OnboardTest, ExchangeAccountUnderMailIsCollected) {
  // Profiles as Thunderbird lays them out on a Mac (see the fixture's
  // README): the Office 365 account is an Exchange one, under Mail/, with
  // the left-overs of failed compactions and Outlook's Sync Issues beside
  // its folders. Counts from the fixture's counts.txt (Python's mailbox).
  installApp("Thunderbird.app");
  std::filesystem::copy(testutil::Fixture("thunderbird-mac/home"), home(),
                        std::filesystem::copy_options::recursive);
  CliResult r = onboard({"--self", "ana@example.com"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutProgress(r.out);
  const std::string pad = std::string(40, ' ');
  // Pads to the same 40 columns as storeLine. It takes names of up to 40 bytes, since substr
  // throws when asked to start behind the end of the blanks.
  auto excluded = [&](const std::string& folder, const std::string& reason) {
    return "  · " + folder + pad.substr(folder.size()) + " excluded (" + reason + ")\n";
  };
  const std::string leftover = "nstmp left-over of a failed compaction (deleted mail) — never collected";
  const std::string sync = "Outlook's sync-conflict copies — never collected";
  // The block is matched in one piece from the stage heading to the summary, so a folder too many,
  // one missing or one out of place fails. The expected order is that of the bytes: capitals come
  // first, which puts nstmp behind Sync Issues.
  EXPECT_NE(
      out.find(
          kCollecting + "\n" +
          excluded("outlook.office365.com/Deleted Items", "deleted/junk-class folder — never collected") +
          storeLine("outlook.office365.com/Inbox", 3) + storeLine("outlook.office365.com/Sent Items", 1) +
          excluded("outlook.office365.com/Sync Issues", sync) +
          excluded("outlook.office365.com/Sync Issues", sync) +
          excluded("outlook.office365.com/nstmp", leftover) +
          excluded("outlook.office365.com/nstmp-1", leftover) + "\n▸ Your store"),
      std::string::npos)
      << out;
  // Entry 2 follows the start and the profile count. The 4 are the three messages of Inbox and the
  // one of Sent Items.
  EXPECT_EQ(stepLog()[2], "[collect] done: 4 new, 0 dup, 0 skipped");
  // Looks into the store itself and not at the report: a folder could be listed as excluded and
  // its text still have been stored.
  EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM messages WHERE body_text LIKE '%deleted secret%'"),
            std::vector<std::string>{"0"});
}

TEST_F(OnboardTest, ExtensionStep) {
  // The binary started through a folder whose name holds a blank, with the
  // extension file beside it.
  const std::string kit = root_ / "my kit";
  std::filesystem::create_directories(kit);
  // The extension file is later put beside this link, not beside the real binary. The cases pass
  // only if the program looks in the folder it was started through.
  std::filesystem::create_symlink(kBin, kit + "/zelvar-collect");
  // The path holds a blank, so the closing command has to be printed with quotes around it, or it
  // would fall apart when pasted into a shell.
  const std::string quoted = "\"" + kit + "/zelvar-collect\"";
  struct Case {
    std::string name;
    bool claude, mcpb;
    std::string typed;  // Enter for the sync watch, then the answer
    std::string want_tail;
    std::vector<std::string> want_open;
    std::string want_log;
  };
  const std::string opened = "open [" + kit + "/zelvar.mcpb]";
  const Case cases[] = {
      {"yes opens the extension",
       true,
       true,
       "\ny\n",
       kExtensionHead + kExtensionQuestion + kExtensionOpened,
       {opened},
       "[onboard] completed"},
      {"empty answer is yes",
       true,
       true,
       "\n\n",
       kExtensionHead + kExtensionQuestion + kExtensionOpened,
       {opened},
       "[onboard] completed"},
      {"no goes straight to the end",
       true,
       true,
       "\nn\n",
       kExtensionHead + kExtensionQuestion,
       {},
       "[onboard] completed"},
      {"no extension file",
       true,
       false,
       "\n",
       kNoMcpb,
       {},
       "[extension] zelvar.mcpb not found next to binary"},
      {"no Claude Desktop",
       false,
       true,
       "\n",
       kNoClaude,
       {},
       "[extension] claude desktop absent — install pointer shown"},
  };
  // Every case starts afresh. Removing the home takes the store and the step log with it, so the
  // messages are new again, and removing commands.log keeps the opens of earlier cases out of this
  // one's list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(apps());
    std::filesystem::remove_all(home());
    std::filesystem::remove(root_ / "commands.log");
    std::filesystem::remove(kit + "/zelvar.mcpb");
    installApp("Thunderbird.app");
    if (c.claude) installApp("Claude.app");
    if (c.mcpb) WriteFile(kit + "/zelvar.mcpb", "extension");
    // Also creates the home again, which was removed above. With an account already synced the run
    // skips the sign-in, so the first typed line goes to the watch.
    syncAccount();

    CliResult r = onboard({"--self", "me@example.com"}, c.typed, {}, kit + "/zelvar-collect");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = withoutProgress(r.out);
    const std::string want_end = c.want_tail + closing(quoted, "me@example.com");
    // Without this the subtraction in the next line would wrap around for an output shorter than
    // the expected end.
    ASSERT_GE(out.size(), want_end.size());
    EXPECT_EQ(out.substr(out.size() - want_end.size()), want_end);
    // Together with the check of the end, this pins the extension step between the summary and the
    // closing text, with nothing printed in between.
    EXPECT_NE(out.find("(That's what has synced so far — later collects add to it.)\n" + c.want_tail),
              std::string::npos);
    std::vector<std::string> opens;
    for (const std::string& cmd : commands()) {
      if (cmd.rfind("open ", 0) == 0) opens.push_back(cmd);
    }
    // Thunderbird must not be among them: it is opened for a sign-in, and none is needed here.
    EXPECT_EQ(opens, c.want_open);
    const auto log = stepLog();
    ASSERT_GE(log.size(), 2u);
    // The closing entry is the last one. A note about the extension stands directly before it,
    // hence the second from the end for those cases and the last for the others.
    EXPECT_EQ(log[log.size() - (c.want_log == "[onboard] completed" ? 1 : 2)], c.want_log);
    EXPECT_EQ(log.back(), "[onboard] completed");
  }
}

TEST_F(OnboardTest, StoreAndIngestFailuresStopTheRun) {
  installApp("Thunderbird.app");
  syncAccount();

  // A store path under a regular file cannot be created: the store's own
  // error, unchanged.
  WriteFile(root_ / "afile", "x");
  CliResult r = onboard({"--self", "me@example.com", "--db", root_ / "afile/orvel.db"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("zelvar-collect: create store dir: ", 0), 0u) << r.err;
  // The store is opened after the watch, so the stage heading is already out when the error comes.
  // The line feed that opens the folder report is not printed.
  EXPECT_EQ(r.out, kGreeting + kSync + "\n" + kCollecting + diagnoseHint(kBin));
  auto log = stepLog();
  // "zelvar-collect: " has 16 characters. Starting at 16 and taking 17 less than the full size
  // drops that prefix and the closing line feed, which leaves the bare error as the log holds it.
  EXPECT_EQ(log.back(), "[onboard] stopped: " + r.err.substr(16, r.err.size() - 17));
  // The profiles were counted before the store was opened, so this entry is there although nothing
  // was collected.
  EXPECT_EQ(log[log.size() - 2], "[collect] found 1 profile(s)");

  // Without a Desktop folder diagnose writes into the home folder, and the
  // hint says so.
  std::filesystem::remove(home() + "/Desktop");
  CliResult homeless = onboard({"--self", "me@example.com", "--db", root_ / "afile/orvel.db"}, "");
  EXPECT_EQ(homeless.status, 1);
  EXPECT_NE(homeless.out.find("\n\u2014 a small readable file lands at " + home() +
                              "/zelvar-diagnostics.txt; look it over, then reply with\n"),
            std::string::npos)
      << homeless.out;
  // Put back because the last part of this test expects the usual wording of the hint again.
  std::filesystem::create_directories(home() + "/Desktop");

  // A store that refuses every message: the ingest fails, the run record
  // says so, and no report line is printed.
  const std::string other = root_ / "other.db";
  // This run has to succeed: it creates the messages table that the trigger is attached to, and
  // leaves the first "ok" row checked at the end.
  ASSERT_EQ(onboard({"--self", "me@example.com", "--db", other}, "").status, 0);
  query(other,
        "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  std::filesystem::remove(home() +
                          "/Library/Thunderbird/Profiles/k3x.default-release/ImapMail/"
                          "outlook.office365.com/Sent");
  // A new folder with a new message makes the run try an insert. With an unchanged inbox alone
  // nothing would be stored and the trigger would not fire.
  WriteFile(
      home() + "/Library/Thunderbird/Profiles/k3x.default-release/ImapMail/outlook.office365.com/Drafts",
      message("Me <me@example.com>", "fresh", "Tue, 18 Mar 2025 12:30:00 +0000"));
  r = onboard({"--self", "me@example.com", "--db", other}, "");
  EXPECT_EQ(r.status, 1);
  ASSERT_NE(r.err.find("disk on fire"), std::string::npos) << r.err;
  const std::string err_text = r.err.substr(16, r.err.size() - 17);
  // The line feed after the heading shows that the report had been opened, but no folder line
  // follows. Progress states may have been printed before the failure, so they are taken out
  // first.
  EXPECT_EQ(withoutProgress(r.out), kGreeting + kSync + "\n" + kCollecting + "\n" + diagnoseHint(kBin));
  EXPECT_EQ(stepLog().back(), "[onboard] stopped: " + err_text);
  // The failed run keeps its own record with the same text as the error output, and the earlier
  // successful run stays as it was.
  EXPECT_EQ(query(other, "SELECT status, error FROM collect_runs ORDER BY run_id"),
            (std::vector<std::string>{"ok|<null>", "failed|" + err_text}));
}

TEST_F(OnboardTest, AMessageThatCannotBeReadMakesThePartialRun) {
  installApp("Thunderbird.app");
  const std::string srv = syncAccount();
  // A folder whose one message has a header line without a colon: it is
  // skipped and noted, and the run is partial.
  WriteFile(srv + "/Broken", "From x\nthis header line has no colon\n\nbody\n");
  CliResult r = onboard({"--self", "me@example.com"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutProgress(r.out);
  // The folder still gets its line, with nothing added, and the inbox is collected in full: one
  // unreadable message does not hold up the rest.
  EXPECT_NE(out.find(storeLine("outlook.office365.com/Broken", 0)), std::string::npos) << out;
  EXPECT_NE(out.find(storeLine("outlook.office365.com/INBOX", 3)), std::string::npos);
  EXPECT_EQ(query(db(), "SELECT status, messages_new FROM collect_runs"),
            std::vector<std::string>{"partial|4"});
  // A partial run is not a failed one. The status stays 0 and the log ends as after a clean run,
  // so the difference shows in collect_runs.
  EXPECT_EQ(stepLog().back(), "[onboard] completed");
}

TEST_F(OnboardTest, SummaryListsEverySourceOfTheStore) {
  installApp("Thunderbird.app");
  installApp("Claude.app");
  syncAccount();
  // A mail export dropped earlier is a source of its own.
  const std::string mbox = root_ / "export.mbox";
  WriteFile(mbox, message("Zed <zed@example.org>", "older", "Tue, 01 Jan 2019 10:00:00 +0000"));
  // Run without --db and with the same HOME, so the export goes into the default store that the
  // guided run then opens.
  ASSERT_EQ(testutil::Run(kBin, {"drop", mbox, "--self", "me@example.com"}, {{"HOME", home()}}).status, 0);

  CliResult r = onboard({"--self", "me@example.com"}, "");
  ASSERT_EQ(r.status, 0) << r.err;
  // The match begins at the end of the store heading and runs to the closing remark, so there is
  // one pair of lines for each source and nothing else. The numbers are kept per source: 1 and 4,
  // not a total of 5.
  EXPECT_NE(withoutProgress(r.out).find("):\n"
                                        "  1 messages collected — 1 received, 0 sent, 1 conversations\n"
                                        "  covering 2019-01-01 → 2019-01-01\n"
                                        "  4 messages collected — 2 received, 2 sent, 4 conversations\n"
                                        "  covering 2025-03-13 → 2025-03-16\n"
                                        "  (That's what"),
            std::string::npos)
      << r.out;
}

TEST_F(OnboardTest, SignInIsAskedForUntilAnAccountHasSynced) {
  installApp("Thunderbird.app");
  // Installed, nothing synced: the sign-in guidance, Thunderbird opened, a
  // wait; the empty line typed ends the wait, the end of input the watch.
  CliResult r = onboard({"--self", "me@example.com", "--server", ""}, "\n");
  EXPECT_EQ(r.status, 1);
  // No blank line stands between the wait and the next stage because a line was typed for it. The
  // watch found the input at its end and printed its own.
  EXPECT_EQ(r.out, kGreeting + kSignIn + kSignInWait + kSync + "\n" + kCollecting + kNothingSynced +
                       diagnoseHint(kBin));
  // Opened once, for the sign-in. The run that installs the app first opens it a second time.
  EXPECT_EQ(commands(), std::vector<std::string>{"open [" + apps() + "/Thunderbird.app]"});
  // The empty --server value falls back to the default filter and does not switch the filter off.
  EXPECT_EQ(stepLog()[1], "[sign-in] waiting for the Thunderbird account (server filter: office365)");
}

TEST_F(OnboardTest, HomeApplicationsCopyCountsAsInstalled) {
  // Where onboarding installs it when the Applications folder is not
  // writable: no second download, and that copy is the one opened.
  std::filesystem::create_directories(home() + "/Applications/Thunderbird.app");
  CliResult r = onboard({"--self", "me@example.com"}, "\n");
  EXPECT_EQ(r.status, 1);
  // No install text appears although the folder named in ZELVAR_TEST_APPLICATIONS_DIR is empty, so
  // the copy under the home must have been found.
  EXPECT_EQ(r.out, kGreeting + kSignIn + kSignInWait + kSync + "\n" + kCollecting + kNothingSynced +
                       diagnoseHint(kBin));
  EXPECT_EQ(commands(), std::vector<std::string>{"open [" + home() + "/Applications/Thunderbird.app]"});
}

TEST_F(OnboardTest, SelfIsRequired) {
  // Three ways to have no address: no flag at all, a list that is empty once blanks and commas are
  // gone, and an address given as a bare argument, which is not taken for --self.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--self", " , ,"}, {"--yes", "--server", "x", "me@example.com"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    CliResult r = onboard(args, "");
    EXPECT_EQ(r.status, 1);
    // The check comes before the greeting.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelvar-collect: onboard needs --self your@address (it tells sent from received)\n");
    // It also comes before the first log entry: both the log and the store would lie under
    // Library, so a missing folder shows that neither was begun.
    EXPECT_FALSE(Exists(home() + "/Library"));
  }
}

}  // namespace
}  // namespace zc
