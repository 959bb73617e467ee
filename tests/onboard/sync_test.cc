/*
 * Checks how the wait for the first mail sync decides that it is over, and how synced mail is
 * counted on disk. The settle rule is fed totals directly, with made-up times. The watch loop runs
 * through FakeWatch, whose clock moves only when the loop waits or scans, so minutes of watching
 * pass at once and the number of scans is exact. The folder scan runs on a small profile tree
 * under a temporary HOME.
 */
#include "onboard/sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc::onboard {
namespace {

using std::chrono::seconds;

// Times count from a fixed point one hour after the clock's epoch, so At(0) differs from a
// default-constructed time point.
Clock::time_point At(int s) { return Clock::time_point{} + std::chrono::hours(1) + seconds(s); }

TEST(SettleTest, Feed) {
  // Each step: seconds since the start, the total, whether it counts as settled.
  struct Step {
    int at;
    int64_t total;
    bool settled;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The total counts as settled 90 s after its last new high, provided that it has risen above
  // zero. Growth seen at 5 s settles at 95 s; a new high at 60 s moves that to 150 s. In the
  // falling case 40 and 99 stay below the high of 100, so the time still runs from 5 s.
  const Case cases[] = {
      {"complete from the start: settled 90 s after the first sight",
       {{5, 100, false}, {10, 100, false}, {94, 100, false}, {95, 100, true}, {96, 100, true}}},
      {"a new high restarts the quiet time",
       {{5, 100, false}, {60, 150, false}, {95, 150, false}, {149, 150, false}, {150, 150, true}}},
      {"a falling total is not growth and does not restart it",
       {{5, 100, false}, {50, 40, false}, {80, 99, false}, {95, 100, true}}},
      {"nothing yet: never settled", {{5, 0, false}, {100, 0, false}, {500, 0, false}}},
      {"the quiet time counts from the first growth, not from the start",
       {{5, 0, false}, {100, 0, false}, {150, 10, false}, {239, 10, false}, {240, 10, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object per case, fed in order of time, because it remembers the high and when it was
    // reached.
    settle s;
    for (const Step& st : c.steps) {
      EXPECT_EQ(s.feed(st.total, At(st.at)), st.settled) << "at " << st.at << " s, total " << st.total;
    }
  }
}

// A watch on made-up time: waiting moves the clock to the deadline at once,
// unless the user "presses Enter" earlier; each scan takes `scan_cost`.
class FakeWatch {
 public:
  FakeWatch() : out_(std::tmpfile()), f_(Options{}, -1, out_) {}
  ~FakeWatch() { std::fclose(out_); }

  std::optional<int> enter_at;  // seconds after the start
  bool input_ended = false;
  std::chrono::milliseconds scan_cost{0};
  std::function<SyncTotals(int)> totals;  // by seconds since the start

  void run() {
    start_ = now_;
    WatchClock clock{
        [this] { return now_; },
        [this](flow&, Clock::time_point deadline) {
          // Ended input answers at once and leaves the time where it is, so a loop that ignored
          // Closed would not advance.
          if (input_ended) return LineChannel::Got::Closed;
          // An Enter exactly at the deadline counts as pressed, so it wins over the tick due at
          // the same moment.
          if (enter_at && start_ + seconds(*enter_at) <= deadline) {
            now_ = std::max(now_, start_ + seconds(*enter_at));
            return LineChannel::Got::Line;
          }
          // After a slow scan the deadline may already lie in the past; max keeps the clock from
          // running backwards.
          now_ = std::max(now_, deadline);
          return LineChannel::Got::Timeout;
        },
    };
    watchSyncWith(
        f_,
        [this] {
          ++scans;
          // The total is the one at the start of the scan; the cost is added afterwards, so the
          // loop sees the later time when the scan returns.
          SyncTotals t = totals(static_cast<int>(std::chrono::duration_cast<seconds>(now_ - start_).count()));
          now_ += scan_cost;
          return t;
        },
        clock);
  }
  int elapsed() const { return static_cast<int>(std::chrono::duration_cast<seconds>(now_ - start_).count()); }
  std::string written() const { return testutil::ReadBack(out_); }
  int scans = 0;

 private:
  // Declared before f_, which is built from it.
  std::FILE* out_;
  flow f_;
  Clock::time_point now_ = At(0);
  Clock::time_point start_;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Starts with a line feed because the progress line before it is rewritten in place with carriage
// returns and has not been ended.
const std::string kWarning =
    "\n"
    "  Nothing has arrived in 3 minutes. Two usual reasons: Thunderbird is still\n"
    "  connecting (check its window for a sign-in prompt), or your company blocks\n"
    "  mail apps — IT-ONE-PAGER.md in the kit folder is the page for your IT team.\n"
    "  Continuing anyway; re-run later is free.\n";

TEST(WatchSyncTest, WaysOut) {
  struct Case {
    std::string name;
    std::function<SyncTotals(int)> totals;
    std::optional<int> enter_at;
    bool input_ended;
    int want_elapsed;
    std::string want_output;
  };
  const std::string full = "\r  synced so far: 2.5 MB across 4 folders   ";
  const std::string empty = "\r  synced so far: 0.0 MB across 0 folders   ";
  const std::string maildirs = "\r  synced so far: 0.0 MB across 3 folders   ";
  // Scans come every 5 s, the first at 5 s, so the repeat counts follow from the time: 95 / 5 = 19
  // until settled and 180 / 5 = 36 until the warning. Enter at 12 s leaves the ticks at 5 and 10,
  // hence 2. The warning goes by bytes: three folders with no bytes still count as nothing
  // arrived.
  const Case cases[] = {
      {"stores complete from the start settle at the tick 90 s after the first",
       [](int) {
         return SyncTotals{2'500'000, 4};
       },
       std::nullopt, false, 95, repeat(full, 19) + "\n  Sync looks settled.\n"},
      {"nothing at all: the warning at the tick 3 minutes after the start",
       [](int) {
         return SyncTotals{0, 0};
       },
       std::nullopt, false, 180, repeat(empty, 36) + kWarning},
      {"maildir folders only add nothing to the total",
       [](int) {
         return SyncTotals{0, 3};
       },
       std::nullopt, false, 180, repeat(maildirs, 36) + kWarning},
      {"Enter ends the watch at once",
       [](int) {
         return SyncTotals{2'500'000, 4};
       },
       12, false, 12, repeat(full, 2) + "\n"},
      {"a total that keeps rising never settles; only Enter ends it",
       [](int s) {
         // Integer division makes the total rise by 1000 once a minute, so the quiet time stays
         // below the 90 s needed to settle.
         return SyncTotals{1'000'000 + s / 60 * 1000, 4};
       },
       1000, false, 1000, ""},  // output checked by its end below
      {"input already ended: one line feed and no scan",
       [](int) {
         return SyncTotals{1, 1};
       },
       std::nullopt, true, 0, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWatch w;
    w.totals = c.totals;
    w.enter_at = c.enter_at;
    w.input_ended = c.input_ended;
    w.run();
    EXPECT_EQ(w.elapsed(), c.want_elapsed);
    const std::string out = w.written();
    if (!c.want_output.empty()) {
      EXPECT_EQ(out, c.want_output);
    } else {
      // Ticks at 5, 10, ... 995 make 199 scans; the one due at 1000 s is lost to the Enter at that
      // moment.
      EXPECT_EQ(w.scans, 1000 / 5 - 1);
      EXPECT_EQ(out.find("settled"), std::string::npos);
      EXPECT_EQ(out.find("Nothing has arrived"), std::string::npos);
      // The progress text ends in three spaces, so this shows that the last thing written is the
      // line feed closing it.
      EXPECT_EQ(out.substr(out.size() - 4), "   \n");
    }
  }
}

TEST(WatchSyncTest, SlowScansDropTheTicksMissedMeanwhile) {
  // Each scan takes 12.3 s. A step runs at the moment its tick was due: 5;
  // 10 (due while the first scan ran, taken at 17.3); then 20, because 15
  // fell due while 10 was still waiting and was dropped; then 30, 45, 55,
  // 70, 80, 95. The total, there from the first tick, settles at the tick
  // due at 95 s, 90 s after the first: the ninth scan, not the nineteenth.
  FakeWatch w;
  w.scan_cost = std::chrono::milliseconds(12300);
  w.totals = [](int) { return SyncTotals{1000, 1}; };
  w.run();
  // To follow one round: the scan for tick 20 runs from 29.6 to 41.9 s. Tick 30 falls due and
  // waits, 35 and 40 are dropped, and the scan after 30 is the one for 45.
  EXPECT_EQ(w.scans, 9);
  // The closing message is exactly 23 characters long, both line feeds included.
  EXPECT_EQ(w.written().substr(w.written().size() - 23), "\n  Sync looks settled.\n");
}

TEST(WatchSyncTest, AssumeYesDoesNothing) {
  std::FILE* out = std::tmpfile();
  Options o;
  o.AssumeYes = true;
  flow f(o, -1, out);
  int scans = 0;
  WatchClock clock{[] { return At(0); },
                   [](flow&, Clock::time_point) {
                     // Reports a failure if the watch waits at all; returning Closed then ends the
                     // loop instead of hanging the test.
                     ADD_FAILURE() << "waited";
                     return LineChannel::Got::Closed;
                   }};
  watchSyncWith(
      f,
      [&] {
        ++scans;
        return SyncTotals{};
      },
      clock);
  // The public entry point must also return at once; otherwise it would watch on the real clock
  // and scan the real home folder.
  watchSync(f, "office365");
  EXPECT_EQ(scans, 0);
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
}

TEST(ScanSyncedTest, SumsIngestibleStoresOfMatchingServers) {
  testutil::TempDir home;
  // Points the scan at the temporary tree, so that mail of the user running the test is not
  // counted.
  testutil::ScopedEnv env("HOME", home.path());
  const std::string imap = home / "Library/Thunderbird/Profiles/abc.default/ImapMail";
  std::filesystem::create_directories(imap + "/outlook.office365.com/Archive/cur");
  std::filesystem::create_directories(imap + "/outlook.office365.com/Archive/new");
  std::filesystem::create_directories(imap + "/imap.example.org");
  // Sizes are chosen to add up evenly: the line "From a" with its line feed is 7 bytes, plus 993
  // makes 1000. The other server's INBOX has 7 + 2993 = 3000.
  testutil::WriteFile(imap + "/outlook.office365.com/INBOX", "From a\n" + std::string(993, 'x'));
  testutil::WriteFile(imap + "/outlook.office365.com/Trash", "From b\n" + std::string(5000, 'x'));
  testutil::WriteFile(imap + "/imap.example.org/INBOX", "From c\n" + std::string(2993, 'x'));

  SyncTotals t = scanSynced("office365");
  EXPECT_EQ(t.Bytes, 1000);  // INBOX only: Trash is excluded, the maildir adds 0
  EXPECT_EQ(t.Folders, 2);   // INBOX and the maildir Archive
  SyncTotals all = scanSynced("");
  // Both servers now count, 1000 + 3000 bytes, and Trash with its 5007 bytes is still left out.
  EXPECT_EQ(all.Bytes, 4000);
  EXPECT_EQ(all.Folders, 3);
}

}  // namespace
}  // namespace zc::onboard
