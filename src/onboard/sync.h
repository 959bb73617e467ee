#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "onboard/console.h"

// The live view of a mailbox syncing down into Thunderbird's local stores,
// and the rule that tells when that sync has settled.
namespace zc::onboard {

using Clock = std::chrono::steady_clock;

// How long the synced total must go without a new high to count as settled.
inline constexpr std::chrono::seconds kSettleWindow{90};
// How often the watch rescans the stores.
inline constexpr std::chrono::seconds kTickPeriod{5};
// How long the watch waits for anything at all to arrive before it warns.
inline constexpr std::chrono::seconds kNothingArrived{180};

// Tracks the growth of the synced total over one watch.
struct settle {
  int64_t peak = 0;                             // highest total seen
  std::optional<Clock::time_point> lastGrowth;  // when peak last rose (refreshed until the first growth)
  bool grew = false;                            // the total has risen above 0
  Clock::duration window = kSettleWindow;

  // Takes the total at `now`; true once the total has gone `window`
  // without a new high after having grown. A falling total is not growth
  // and does not restart the quiet time.
  bool feed(int64_t total, Clock::time_point now);
};

// What one scan of the stores found: the bytes of every ingestible store
// (maildir folders count 0) and the number of those stores.
struct SyncTotals {
  int64_t Bytes = 0;
  int Folders = 0;
};

// The sums over the Thunderbird stores that pass `server`, local folders left out.
SyncTotals scanSynced(const std::string& server);

// The watch's sense of time and its wait for typed input, replaceable so a
// watch can be run on made-up time.
struct WatchClock {
  std::function<Clock::time_point()> now;
  // Waits until a line arrives or the input ends (Line, Closed) or the
  // deadline passes (Timeout).
  std::function<LineChannel::Got(flow&, Clock::time_point deadline)> waitInput;
};

// The clock of the machine and the flow's line channel.
WatchClock realClock();

// Rewrites one terminal line with the synced size every 5 seconds until the
// total settles, nothing has arrived in 3 minutes (a warning), or the user
// presses Enter (or the input ends). Does nothing with AssumeYes.
void watchSync(flow& f, const std::string& server);
// The same with the scan and the clock given.
void watchSyncWith(flow& f, const std::function<SyncTotals()>& scan, const WatchClock& clock);

}  // namespace zc::onboard
