/*
 * Runs the diagnostics report against a made-up machine and checks which path it gets, what it
 * says and what it must leave out. The fixture points HOME, PATH and the applications folder at
 * temporary folders, so a test creates a state by writing files there, calls Report(), then looks
 * at the returned lines or at the raw text in text_. Log lines, source ids and the system version
 * must come out with control bytes escaped, and message content must not appear.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "diag/diag.h"
#include "doctor/doctor.h"
#include "store/insert_batch.h"
#include "store/store.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::diag {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using Lines = std::vector<std::string>;

TEST(BundlePathTest, DesktopThenHomeThenWorkingFolder) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  EXPECT_EQ(BundlePath(), home / "zelvar-diagnostics.txt");  // no Desktop
  // Desktop counts only when it is a folder, so a plain file of that name leaves the path in the
  // home folder.
  testutil::WriteFile(home / "Desktop", "a file, not a folder");
  EXPECT_EQ(BundlePath(), home / "zelvar-diagnostics.txt");
  ASSERT_EQ(unlink((home / "Desktop").c_str()), 0);
  ASSERT_EQ(mkdir((home / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(symlink((home / "elsewhere").c_str(), (home / "Desktop").c_str()), 0);
  EXPECT_EQ(BundlePath(), home / "Desktop/zelvar-diagnostics.txt");  // a link to a folder will do
  {
    ScopedEnv slash("HOME", home.path() + "/");
    EXPECT_EQ(BundlePath(), home / "Desktop/zelvar-diagnostics.txt");
  }
  // Unset and empty HOME are treated alike: the result is the bare file name, relative to the
  // working folder.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("HOME", none);
    EXPECT_EQ(BundlePath(), "zelvar-diagnostics.txt");
  }
}

class BundleTest : public testing::Test {
 protected:
  BundleTest()
      : path_("PATH", bin_.path()),
        home_env_("HOME", home_.path()),
        apps_env_("ZELVAR_TEST_APPLICATIONS_DIR", apps_.path()) {}

  // The probe time limit outlives a test, so it is saved here and TearDown puts it back.
  void SetUp() override {
    saved_limit_ = doctor::ProbeTimeLimit();
    doctor::SetProbeTimeLimit(std::chrono::milliseconds(5000));
    testutil::WriteScript(bin_ / "sw_vers", "echo 14.5\n");
  }
  void TearDown() override { doctor::SetProbeTimeLimit(saved_limit_); }

  // mkdir makes one level at a time, so parents come first. Its result is ignored because a test
  // may call this twice, and the folders then exist already.
  std::string ZelvarDir() {
    for (const char* d :
         {"/Library", "/Library/Application Support", "/Library/Application Support/Zelvar"}) {
      mkdir((home_.path() + d).c_str(), 0755);
    }
    return home_ / "Library/Application Support/Zelvar";
  }

  // Keeps the raw report in text_, which the next call overwrites. The final newline is cut off
  // before splitting so that lines.back() is the last line of the report.
  Lines Report(bool full = false) {
    std::ostringstream out;
    Bundle(out, "0.2.0", full);
    text_ = out.str();
    Lines lines;
    std::string_view body(text_);
    EXPECT_EQ(body.back(), '\n');
    body.remove_suffix(1);
    for (std::string_view l : util::Split(body, '\n')) lines.emplace_back(l);
    return lines;
  }

  // The lines from `heading` up to the next empty line or the end.
  static Lines Section(const Lines& lines, const std::string& heading) {
    // The heading itself is included, and a heading not found gives an empty list. A blank log
    // line is printed as two spaces, so it does not end the section.
    Lines out;
    auto it = std::find(lines.begin(), lines.end(), heading);
    for (; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
    return out;
  }

  // The folders must be declared before the ScopedEnv members, whose initialisers read their
  // paths; destruction runs in reverse, so the folders go after them.
  TempDir bin_;
  TempDir home_;
  TempDir apps_;
  ScopedEnv path_;
  ScopedEnv home_env_;
  ScopedEnv apps_env_;
  std::chrono::milliseconds saved_limit_{0};
  std::string text_;
};

TEST_F(BundleTest, WholeReportOnAnEmptyMachine) {
  Lines lines = Report();
  ASSERT_GE(lines.size(), 2u);
  // The time in this line varies, so its two ends are checked and the line is then put into the
  // expected list as it is. The reference points into lines and must not be used once lines is
  // assigned again.
  const std::string& generated = lines[1];
  EXPECT_EQ(generated.rfind("generated: ", 0), 0u);
  EXPECT_TRUE(util::HasSuffix(generated, "   tool: 0.2.0   os: linux/amd64 14.5") ||
              util::HasSuffix(generated, "   tool: 0.2.0   os: linux/arm64 14.5"))
      << generated;
  const Lines want = {
      "Zelvar companion \u2014 diagnostics",
      generated,
      "",
      "Everything in this file is readable on purpose \u2014 look it over before sending.",
      "It contains counts, states, and the tool's own step log (which includes your",
      "email address) \u2014 never message content, never credentials.",
      "",
      "environment:",
      "  thunderbird installed:   false",
      "  thunderbird stores:      0 profiles, 0.0 MB synced, sent-folder present: false",
      "  claude desktop:          false",
      "  route A (bridge) ready:  false",
      "  route B (pst) possible:  false",
      "",
      "store:",
      "  no store yet (nothing has been collected)",
      "",
      "recent steps (onboard.log tail):",
      "  (no onboard.log yet)",
  };
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(testutil::Exists(home_ / "Library"));  // a report creates no store

  ASSERT_EQ(mkdir((apps_ / "Claude.app").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((apps_ / "Thunderbird.app").c_str(), 0755), 0);
  lines = Report();
  EXPECT_EQ(lines[8], "  thunderbird installed:   true");
  EXPECT_EQ(lines[10], "  claude desktop:          true");
}

TEST_F(BundleTest, VersionFallsBackAndIsEscaped) {
  // A failing sw_vers gives "unknown"; control bytes in its output are escaped, octal 033 coming
  // out as \x1b.
  testutil::WriteScript(bin_ / "sw_vers", "exit 1\n");
  EXPECT_TRUE(util::HasSuffix(Report()[1], " unknown"));
  testutil::WriteScript(bin_ / "sw_vers", "printf '\\033]0;title\\007'\n");
  EXPECT_TRUE(util::HasSuffix(Report()[1], " \\x1b]0;title\\x07")) << Report()[1];
}

TEST_F(BundleTest, LogTailIsIndentedAndEscaped) {
  // The literal is split after \x9b because a hex escape takes in all hex digits that follow, so
  // the 2 would join it. The blank line in the middle of the log is kept, the one at the end
  // dropped.
  testutil::WriteFile(ZelvarDir() + "/onboard.log",
                      "2026-01-01T10:00:00+01:00 [onboard] started (self=me@example.com)\n"
                      "\n"
                      "2026-01-01T10:00:05+01:00 [onboard] stopped: \x1b[31mred\x1b[0m \x9b"
                      "2J\n\n");
  Lines lines = Report();
  EXPECT_EQ(Section(lines, "recent steps (onboard.log tail):"),
            (Lines{"recent steps (onboard.log tail):",
                   "  2026-01-01T10:00:00+01:00 [onboard] started (self=me@example.com)", "  ",
                   "  2026-01-01T10:00:05+01:00 [onboard] stopped: \\x1b[31mred\\x1b[0m \\x9b2J"}));
  EXPECT_EQ(lines.back(), "  2026-01-01T10:00:05+01:00 [onboard] stopped: \\x1b[31mred\\x1b[0m \\x9b2J");
  EXPECT_EQ(text_.find('\x1b'), std::string::npos);

  // An existing but empty log gives one indented blank line, not the "(no onboard.log yet)" of a
  // missing file.
  testutil::WriteFile(ZelvarDir() + "/onboard.log", "");
  EXPECT_EQ(Report().back(), "  ");
}

TEST_F(BundleTest, WithoutHomeTheTailEndsAfterItsHeading) {
  ScopedEnv no_home("HOME", std::nullopt);
  Lines lines = Report();
  EXPECT_EQ(Section(lines, "store:"), (Lines{"store:", "  no store yet (nothing has been collected)"}));
  EXPECT_EQ(lines.back(), "recent steps (onboard.log tail):");
}

TEST_F(BundleTest, StoreFileThatIsNotADatabase) {
  const std::string db = ZelvarDir() + "/orvel.db";
  // 1,500,000 bytes come out as 1.5 MB. The section holds just that size, and the report must
  // neither change the file nor leave a -wal file beside it.
  const std::string junk(1500000, 'j');
  testutil::WriteFile(db, junk);
  Lines lines = Report();
  EXPECT_EQ(Section(lines, "store:"), (Lines{"store:", "  orvel.db: 1.5 MB"}));
  EXPECT_EQ(testutil::ReadFile(db), junk);
  EXPECT_FALSE(testutil::Exists(db + "-wal"));
}

TEST_F(BundleTest, StoreSummaryWithSpansCutToTheDate) {
  const std::string db = ZelvarDir() + "/orvel.db";
  {
    auto s = store::Open(db);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(
        store::EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "", {"me@example.com"}));
    ASSERT_TRUE(store::EnsureSource(*s, "empty:\x1b[2J", "gmail", "file-drop", "", {"x@example.com"}));
    auto run = store::BeginRun(*s, "gmail:me@example.com", "x.mbox#sha256:00");
    ASSERT_TRUE(run);
    auto tx = store::Tx::Begin(*s);
    ASSERT_TRUE(tx);
    store::Message m;
    m.SourceID = "gmail:me@example.com";
    m.Direction = "in";
    // In UTC this is already January 3rd; the span below starts at 2024-01-02, so the date is cut
    // from the text, not converted.
    m.TS = "2024-01-02T23:30:00-05:00";
    m.From = "a@example.com";
    m.Subject = "one";
    m.BodyText = "never shown";
    m.ThreadKey = "t1";
    m.RawRef = "h#0";
    m.MessageID = "<1@example.com>";
    ASSERT_TRUE(store::InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    m.Direction = "out";
    m.TS = "2024-03-04T05:06:07Z";
    m.ThreadKey = "t2";
    m.RawRef = "h#100";
    m.MessageID = "<2@example.com>";
    ASSERT_TRUE(store::InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    ASSERT_TRUE(tx->Commit());
    ASSERT_TRUE(store::FinishRun(*s, *run, 2, 0, "ok", ""));
    ASSERT_TRUE(s->Close());
  }
  Lines section = Section(Report(), "store:");
  ASSERT_EQ(section.size(), 5u) << testing::PrintToString(section);
  EXPECT_TRUE(util::HasPrefix(section[1], "  orvel.db: ")) << section[1];
  EXPECT_EQ(section[2], "  messages: 2 (fts rows: 2)");
  // Sources come in the summary's order; find each by its id.
  std::string full, empty;
  for (const std::string& l : {section[3], section[4]}) {
    (util::HasPrefix(l, "  source gmail:") ? full : empty) = l;
  }
  // The time of the run is not known here, so the line is compared up to that time and from its
  // closing "Z" on.
  const std::string head =
      "  source gmail:me@example.com: 1 in / 1 out / 2 threads, span 2024-01-02 \u2192 2024-03-04, last run ";
  EXPECT_TRUE(util::HasPrefix(full, head)) << full;
  EXPECT_TRUE(util::HasSuffix(full, "Z (ok)")) << full;
  // This source has neither messages nor runs, so the fixed words stay with nothing between them.
  EXPECT_EQ(empty, "  source empty:\\x1b[2J: 0 in / 0 out / 0 threads, span  \u2192 , last run  ()");
  EXPECT_EQ(text_.find("never shown"), std::string::npos);
  // The whole report is searched, so a fixed line containing these letters, such as "none", would
  // fail here too.
  EXPECT_EQ(text_.find("one"), std::string::npos);
}

TEST_F(BundleTest, FullSwitchAddsTheFolderSection) {
  Lines short_report = Report(false);
  EXPECT_EQ(std::find(short_report.begin(), short_report.end(), "thunderbird stores (--full):"),
            short_report.end());
  Lines full = Report(true);
  auto it = std::find(full.begin(), full.end(), "thunderbird stores (--full):");
  ASSERT_NE(it, full.end());
  // Section() stops at an empty line, so one is needed here to end the section above.
  EXPECT_EQ(*(it - 1), "");
}

}  // namespace
}  // namespace zc::diag
