#include "onboard/sync.h"

#include <chrono>
#include <string>

#include "tbdrop/discover.h"
#include "util/text.h"

namespace zc::onboard {

bool settle::feed(int64_t total, Clock::time_point now) {
  if (total > peak) {
    peak = total;
    lastGrowth = now;
    grew = true;
    return false;
  }
  if (grew && lastGrowth) return now - *lastGrowth >= window;
  lastGrowth = now;
  return false;
}

SyncTotals scanSynced(const std::string& server) {
  SyncTotals t;
  for (const tbdrop::Profile& p : tbdrop::Discover(server, tbdrop::LocalFolders::Skip)) {
    for (const tbdrop::MailStore& s : p.Stores) {
      if (!s.Collected()) continue;
      t.Bytes += s.Bytes;
      ++t.Folders;
    }
  }
  return t;
}

WatchClock realClock() {
  return WatchClock{
      [] { return Clock::now(); },
      [](flow& f, Clock::time_point deadline) {
        std::string discarded;
        return f.lineCh().Receive(&discarded, deadline);
      },
  };
}

void watchSync(flow& f, const std::string& server) {
  if (f.opts().AssumeYes) return;
  watchSyncWith(
      f, [&server] { return scanSynced(server); }, realClock());
}

void watchSyncWith(flow& f, const std::function<SyncTotals()>& scan, const WatchClock& clock) {
  if (f.opts().AssumeYes) return;
  settle s;
  const Clock::time_point start = clock.now();
  Clock::time_point due = start + kTickPeriod;
  for (;;) {
    if (clock.waitInput(f, due) != LineChannel::Got::Timeout) {
      // Enter, or the input has ended: either way the user is done waiting.
      f.print("\n");
      return;
    }
    // The step runs at the moment its tick was due. A tick that fell due
    // while an earlier step was still scanning is taken at once; any more
    // that fell due meanwhile are dropped.
    const Clock::time_point now = due;
    const Clock::time_point taken = clock.now();
    do {
      due += kTickPeriod;
    } while (due <= taken);

    const SyncTotals t = scan();
    f.rewrite("  synced so far: " + util::Megabytes(static_cast<uint64_t>(t.Bytes)) + " MB across " +
              std::to_string(t.Folders) + " folders   ");
    if (s.feed(t.Bytes, now)) {
      f.print("\n");
      f.say("  Sync looks settled.");
      return;
    }
    if (!s.grew && now - start >= kNothingArrived) break;
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(kNothingArrived).count();
  f.print("\n");
  f.say("  Nothing has arrived in " + std::to_string(minutes) +
        " minutes. Two usual reasons: Thunderbird is still");
  f.say("  connecting (check its window for a sign-in prompt), or your company blocks");
  f.say("  mail apps — IT-ONE-PAGER.md in the kit folder is the page for your IT team.");
  f.say("  Continuing anyway; re-run later is free.");
}

}  // namespace zc::onboard
