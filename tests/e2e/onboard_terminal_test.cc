// The live sync line in a real terminal: the guided run inside a tmux pane,
// while the synced folder grows and until Enter is pressed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"
#include "tmux.h"
#include "util/process.h"

namespace zc {
namespace {

using testutil::TempDir;
using testutil::WriteFile;

const std::string kFakeBin = std::string(ZC_FIXTURES) + "/../e2e/fakebin";

using testutil::shellQuote;
using testutil::Tmux;

// The body is made of whole lines of 76 bytes, so it is rounded up: 1,200,000 bytes asked for give
// 15,790 lines, or 1,200,040 bytes. The subject also becomes the Message-ID, which keeps the two
// messages of the test apart.
std::string mbox(int body_bytes, const std::string& subject) {
  std::string body;
  while (static_cast<int>(body.size()) < body_bytes) body += std::string(75, 'x') + "\n";
  return "From - Thu Mar 13 09:12:44 2025\nFrom: Ann <ann@example.org>\nSubject: " + subject +
         "\nMessage-ID: <" + subject + "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\n" + body +
         "\n";
}

TEST(OnboardTerminalTest, LiveSyncLineRewritesItself) {
  if (util::RunCommand("tmux", {"-V"}).ExitStatus != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir root;
  const std::string home = root / "home";
  const std::string apps = root / "Applications";
  std::filesystem::create_directories(apps + "/Thunderbird.app");
  const std::string inbox =
      home + "/Library/Thunderbird/Profiles/p.default/ImapMail/outlook.office365.com/INBOX";
  std::filesystem::create_directories(std::filesystem::path(inbox).parent_path());
  WriteFile(inbox, mbox(1'200'000, "first"));

  // A quiet period of 0 lets a folder written moments ago be collected in full; with a long one
  // its last message would be held back and the count of 2 at the end would fail. The sleep keeps
  // the pane open after the run, so that its screen can still be read.
  const std::string cmd =
      "env HOME=" + shellQuote(home) + " ZELVAR_TEST_APPLICATIONS_DIR=" + shellQuote(apps) +
      " ZELVAR_TEST_QUIET_SECONDS=0" + " PATH=" + shellQuote(kFakeBin + ":/usr/bin:/bin") + " TZ=UTC " +
      shellQuote(ZC_BINARY) + " onboard --self me@example.com; echo EXIT=$?; sleep 60";
  Tmux tmux(root / "tmux.sock");
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "run", "-x", "160", "-y", "60", cmd}).ExitStatus, 0);

  // The first scan, 5 seconds in.
  ASSERT_TRUE(tmux.waitFor("synced so far: 1.2 MB across 1 folders", std::chrono::seconds(30)))
      << tmux.screen();
  // The folder grows; a later scan rewrites the same line.
  const auto size = [&] { return std::filesystem::file_size(inbox); };
  // Opened for appending, as a sync would add to the folder: the first message stays and the total
  // grows.
  std::FILE* f = std::fopen(inbox.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  const std::string more = mbox(1'300'000, "second");
  std::fwrite(more.data(), 1, more.size(), f);
  std::fclose(f);
  char want[64];
  // The text to wait for is worked out from the real file size, headers included. The two bodies
  // come to 2,500,096 bytes, so the line must read 2.5 MB.
  std::snprintf(want, sizeof want, "synced so far: %.1f MB across 1 folders",
                static_cast<double>(size()) / 1e6);
  ASSERT_TRUE(tmux.waitFor(want, std::chrono::seconds(30))) << tmux.screen();

  std::string screen = tmux.screen();
  size_t first = screen.find("synced so far:");
  // A second match would mean that the new state was printed below the old one and not over it.
  EXPECT_EQ(screen.find("synced so far:", first + 1), std::string::npos)
      << "the live line was not rewritten:\n"
      << screen;
  EXPECT_EQ(screen.find("1.2 MB"), std::string::npos) << screen;

  // Enter ends the watch at once; the run collects and ends.
  ASSERT_EQ(tmux.run({"send-keys", "-t", "run", "Enter"}).ExitStatus, 0);
  ASSERT_TRUE(tmux.waitFor("EXIT=", std::chrono::seconds(60))) << tmux.screen();
  screen = tmux.screen();
  EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
  // The live line stays as it was last written; below it only empty lines
  // (the terminal's echo of Enter and the watch's own line feed), then the
  // next stage.
  const std::string live_line(want);
  const size_t live = screen.find(live_line);
  const size_t next = screen.find("▸ Collecting into your local store…");
  ASSERT_NE(live, std::string::npos) << screen;
  ASSERT_NE(next, std::string::npos) << screen;
  // Both positions are asserted first, because a missing text would turn this length into
  // nonsense.
  const std::string between = screen.substr(live + live_line.size(), next - live - live_line.size());
  EXPECT_EQ(between.find_first_not_of('\n'), std::string::npos) << screen;
  EXPECT_GE(between.size(), 2u) << screen;
  // This message would mean that the watch ended by itself; here Enter has to be what ended it.
  EXPECT_EQ(screen.find("Sync looks settled."), std::string::npos) << screen;
  EXPECT_NE(screen.find("2 messages collected"), std::string::npos) << screen;
}

TEST(OnboardTerminalTest, CtrlCWhileWaitingSaysSoAndLogsTheStop) {
  if (util::RunCommand("tmux", {"-V"}).ExitStatus != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir root;
  const std::string home = root / "home";
  const std::string apps = root / "Applications";
  // Thunderbird installed, no account yet: the run waits for the sign-in.
  std::filesystem::create_directories(apps + "/Thunderbird.app");
  // The home is left empty, so no profile is found and the run stops at the sign-in question.
  std::filesystem::create_directories(home);
  // The shell of the pane lets Ctrl-C through to the program only.
  testutil::WriteScript(root / "run.sh", "trap '' INT\nenv HOME=" + shellQuote(home) +
                                             " ZELVAR_TEST_APPLICATIONS_DIR=" + shellQuote(apps) +
                                             " PATH=" + shellQuote(kFakeBin + ":/usr/bin:/bin") + " TZ=UTC " +
                                             shellQuote(ZC_BINARY) +
                                             " onboard --self me@example.com\necho EXIT=$?\nsleep 60\n");
  Tmux tmux(root / "tmux.sock");
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "run", "-x", "120", "-y", "60",
                      "sh " + shellQuote(root / "run.sh")})
                .ExitStatus,
            0);
  ASSERT_TRUE(tmux.waitFor("press Enter when done.", std::chrono::seconds(30))) << tmux.screen();
  // The terminal turns this key into SIGINT for the shell and the program alike. A signal ignored
  // by the shell stays ignored in what it starts, so the program begins with SIGINT ignored and
  // has to change that itself.
  ASSERT_EQ(tmux.run({"send-keys", "-t", "run", "C-c"}).ExitStatus, 0);
  ASSERT_TRUE(tmux.waitFor("EXIT=", std::chrono::seconds(30))) << tmux.screen();
  const std::string screen = tmux.screen();
  // 130 is 128 plus 2, the number of SIGINT. The message must come directly before it, with
  // nothing printed in between.
  EXPECT_NE(screen.find("zelvar-collect: interrupted\nEXIT=130"), std::string::npos) << screen;

  const std::string log = testutil::ReadFile(home + "/Library/Application Support/Zelvar/onboard.log");
  // The search starts before the closing line feed, which would otherwise be the one found. In
  // "a\nb\n" it starts at index 2, finds the line feed at 1, and the last line is "b\n".
  const size_t last = log.rfind('\n', log.size() - 2);
  const std::string last_line = log.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_NE(last_line.find("[onboard] stopped: interrupted"), std::string::npos) << log;
}

}  // namespace
}  // namespace zc
