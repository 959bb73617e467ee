// The progress line of a collection as a person sees it: rewritten in
// place on a terminal, with how far the run has come, and gone once the
// run is over, whatever the width of the window.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collect_test.h"
#include "testutil/testutil.h"
#include "tmux.h"
#include "util/process.h"

namespace zc {
namespace {

using testutil::TempDir;

std::vector<std::string> splitAt(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, from)) {
    out.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  out.push_back(s.substr(from));
  return out;
}

TEST(ProgressTerminalTest, RewrittenInPlaceWithPercentageThenCleared) {
  TempDir home;
  const std::string mbox = home / "big.mbox";
  testutil::WriteFile(mbox, e2e::generatedMbox(1234));
  const std::string db = home / "orvel.db";
  testutil::Child child(ZC_BINARY, {"drop", mbox, "--self", "me@example.com", "--db", db},
                        {{"HOME", home.path()}}, /*err_terminal=*/true);
  testutil::CliResult r = child.Wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("dropped big.mbox \u2192 ", 0), 0u) << r.out;

  // "hashing big.mbox…", then pieces each begun by a carriage return.
  const std::string notice = "hashing big.mbox\u2026\n";
  ASSERT_EQ(r.err.rfind(notice, 0), 0u) << r.err;
  std::vector<std::string> pieces = splitAt(r.err.substr(notice.size()), '\r');
  ASSERT_GE(pieces.size(), 2u) << r.err;
  EXPECT_EQ(pieces.front(), "") << "every piece starts the line afresh";
  EXPECT_EQ(pieces.back(), "\x1b[K") << "the line is cleared at the end";

  const std::regex counts("  \u2026(\\d+) new, 0 dup \u00b7 (\\d+)%( \u00b7 [0-9,]+ msg/s)?\x1b\\[K");
  const std::regex hashing("  hashing \\d+%\x1b\\[K");
  std::vector<std::string> news;
  int last_percent = -1;
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::smatch m;
    if (std::regex_match(pieces[i], hashing)) {
      EXPECT_TRUE(news.empty()) << "hashing comes before the messages";
      continue;
    }
    if (pieces[i] == "\x1b[K") continue;  // the hashing line cleared
    ASSERT_TRUE(std::regex_match(pieces[i], m, counts)) << testing::PrintToString(pieces[i]);
    news.push_back(m[1]);
    const int percent = std::stoi(m[2]);
    EXPECT_GE(percent, last_percent);
    last_percent = percent;
  }
  EXPECT_EQ(news, (std::vector<std::string>{"500", "1000", "1234"}));
  EXPECT_EQ(last_percent, 100);
}

using testutil::shellQuote;
using testutil::Tmux;

TEST(ProgressTerminalTest, NoDebrisInANarrowWindow) {
  if (util::RunCommand("tmux", {"-V"}).ExitStatus != 0) GTEST_SKIP() << "tmux is not installed";
  TempDir root;
  const std::string mbox = root / "m.mbox";
  testutil::WriteFile(mbox, e2e::generatedMbox(3000));
  // Standard output into a file, standard error on the terminal; then the
  // same with both on the terminal.
  const std::string drop = "env HOME=" + shellQuote(root.path()) + " " + shellQuote(ZC_BINARY) + " drop " +
                           shellQuote(mbox) + " --self me@example.com --db ";
  // Each into a store of its own: a drop of the unchanged file into the
  // same store would end at once, with no progress to show.
  const std::string cmd = drop + shellQuote(root / "o.db") + " >" + shellQuote(root / "out.txt") +
                          "; echo FIRST=$?; " + drop + shellQuote(root / "o2.db") +
                          "; echo SECOND=$?; sleep 60";
  Tmux tmux(root / "tmux.sock");
  ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "run", "-x", "40", "-y", "30", cmd}).ExitStatus, 0);
  ASSERT_TRUE(tmux.waitFor("SECOND=", std::chrono::seconds(120))) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_NE(screen.find("hashing m.mbox\u2026\nFIRST=0\n"), std::string::npos) << screen;
  // No piece of a progress line ("…500 new, 0 dup · 16% · …"); the summary's
  // "3000 new, 0 duplicate" is not one.
  EXPECT_FALSE(std::regex_search(screen, std::regex("\\d dup(?!licate)|msg/s|%"))) << screen;
  EXPECT_EQ(screen.find("\u2026"
                        "3000"),
            std::string::npos)
      << screen;
  // The summary starts its own line, right below the notice.
  EXPECT_NE(screen.find("hashing m.mbox\u2026\ndropped m.mbox \u2192 "), std::string::npos) << screen;
  EXPECT_NE(screen.find("SECOND=0"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zc
