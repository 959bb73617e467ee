/*
 * Keeps one status line on standard error, rewritten in place, from the counts a run reports and
 * the bytes the input meter has read. Whatever is drawn goes through ShowProgress, which shares
 * line_shown and its lock with ClearProgress. runProgress draws only when its callback is called;
 * HashingProgress draws from a thread of its own, and FolderRunProgress does both. Those threads
 * wake every 250 ms until the destructor stops and joins them. An object's own lock is taken
 * before line_mu, so code that holds line_mu must not wait for an object's lock.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "util/meter.h"
#include "util/terminal.h"
#include "util/text.h"

namespace zc::cli {

namespace {

// Held through the write as well as the flag change, so a redraw from a ticker thread and a clear
// from another thread cannot cross and leave line_shown wrong.
std::mutex line_mu;
bool line_shown = false;  // guarded by line_mu

bool onTerminal() {
  static const bool tty = util::IsTerminal(STDERR_FILENO);
  return tty;
}

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

std::string withThousands(int64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  // Length of the first group, 1 to 3 digits: "1234567" has 7 digits, so lead is 1 and commas go
  // before indexes 1 and 4, giving "1,234,567". A minus sign would count as a digit, so v must be
  // 0 or more, which progressText checks.
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i >= lead && (i - lead) % 3 == 0 && i != 0) out += ',';
    out += digits[i];
  }
  return out;
}

int percentOf(uint64_t done, uint64_t total) {
  // -1 stands for an unknown size, and progressText then leaves the percentage out.
  if (total == 0) return -1;
  return static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
}

}  // namespace

void ShowProgress(const std::string& text) {
  if (!onTerminal()) return;
  std::lock_guard<std::mutex> lock(line_mu);
  if (!line_shown) {
    // The static's initializer runs once, at the first line drawn, so the exit handler is
    // registered a single time. That handler takes line_mu, so std::exit must not be called with
    // the lock held.
    static const bool registered = std::atexit(ClearProgress) == 0;
    (void)registered;
  }
  std::string line(1, '\r');
  line += util::FitLine(text, STDERR_FILENO);
  writeErr(line);
  line_shown = true;
}

void ClearProgress() {
  std::lock_guard<std::mutex> lock(line_mu);
  if (!line_shown) return;
  writeErr("\r\x1b[K");
  line_shown = false;
}

std::string progressText(int64_t new_total, int64_t dup_total, int64_t skipped_total, int percent,
                         int64_t rate) {
  std::string out = "  \u2026" + std::to_string(new_total) + " new, " + std::to_string(dup_total) + " dup";
  if (skipped_total > 0) out += ", " + std::to_string(skipped_total) + " skipped";
  if (percent >= 0) out += " \u00b7 " + std::to_string(percent) + "%";
  if (rate >= 0) out += " \u00b7 " + withThousands(rate) + " msg/s";
  return out;
}

ingest::Progress runProgress(uint64_t total_bytes) {
  struct State {
    uint64_t total;
    uint64_t start_bytes = util::InputBytesRead();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  };
  // Only the total is passed; the default initializers take the meter and the clock now, so bytes
  // read before this run do not count towards its percentage.
  auto st = std::make_shared<State>(State{total_bytes});
  return [st](int64_t new_total, int64_t dup_total, int64_t skipped_total) {
    if (!onTerminal()) return;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - st->start).count();
    // A pace over less than a second says little.
    const int64_t seen = new_total + dup_total + skipped_total;
    // 1500 messages in 2.5 seconds give 600; under one second -1 makes progressText drop the pace.
    const int64_t rate = secs >= 1.0 ? static_cast<int64_t>(static_cast<double>(seen) / secs) : -1;
    ShowProgress(progressText(new_total, dup_total, skipped_total,
                              percentOf(util::InputBytesRead() - st->start_bytes, st->total), rate));
  };
}

std::string folderProgressText(int64_t new_total, int64_t dup_total, int64_t skipped_total, int percent,
                               int64_t rate, const std::string& folder) {
  std::string out = progressText(new_total, dup_total, skipped_total, percent, rate);
  if (!folder.empty()) out += " \u00b7 " + util::Shown(folder);
  return out;
}

struct FolderRunProgress::State {
  uint64_t total = 0;
  uint64_t start_bytes = util::InputBytesRead();
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  int64_t new_total = 0, dup_total = 0, skipped_total = 0;  // guarded by mu
  std::thread thread;

  // Draws the line from the counts held; `mu` is held.
  void draw() {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int64_t seen = new_total + dup_total + skipped_total;
    // The thread also draws before the first report arrives; without the check on seen that would
    // show "0 msg/s".
    const int64_t rate =
        secs >= 1.0 && seen > 0 ? static_cast<int64_t>(static_cast<double>(seen) / secs) : -1;
    ShowProgress(folderProgressText(new_total, dup_total, skipped_total,
                                    percentOf(util::InputBytesRead() - start_bytes, total), rate,
                                    util::InputName()));
  }
};

FolderRunProgress::FolderRunProgress(uint64_t total_bytes) : state_(std::make_shared<State>()) {
  state_->total = total_bytes;
  util::SetInputName("");
  if (!onTerminal()) return;
  // A raw pointer is enough because the destructor joins the thread before state_ is released.
  // Waiting gives up mu, so Callback can store new counts between draws.
  state_->thread = std::thread([st = state_.get()] {
    std::unique_lock<std::mutex> lock(st->mu);
    while (!st->cv.wait_for(lock, std::chrono::milliseconds(250), [st] { return st->stop; })) st->draw();
  });
}

FolderRunProgress::~FolderRunProgress() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Set under mu so the thread cannot check it, miss the notification and then sleep on. The
    // join has to come before ClearProgress, or a last tick could draw the line again.
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  util::SetInputName("");
  ClearProgress();
}

ingest::Progress FolderRunProgress::Callback() {
  return [st = state_](int64_t new_total, int64_t dup_total, int64_t skipped_total) {
    if (!onTerminal()) return;
    std::lock_guard<std::mutex> lock(st->mu);
    // The run reports running totals, so they replace the held ones and are not added.
    st->new_total = new_total;
    st->dup_total = dup_total;
    st->skipped_total = skipped_total;
    st->draw();
  };
}

struct HashingProgress::Ticker {
  uint64_t total = 0;
  uint64_t start_bytes = util::InputBytesRead();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

HashingProgress::HashingProgress(uint64_t total_bytes) {
  if (!onTerminal() || total_bytes == 0) return;
  ticker_ = std::make_unique<Ticker>();
  ticker_->total = total_bytes;
  ticker_->thread = std::thread([t = ticker_.get()] {
    std::unique_lock<std::mutex> lock(t->mu);
    // The first look comes after a moment: a small file is hashed before
    // a line would be worth showing.
    while (!t->cv.wait_for(lock, std::chrono::milliseconds(250), [t] { return t->stop; })) {
      ShowProgress("  hashing " +
                   std::to_string(percentOf(util::InputBytesRead() - t->start_bytes, t->total)) + "%");
    }
  });
}

HashingProgress::~HashingProgress() {
  // No ticker was made off a terminal or for a zero total, so there is no thread to join and no
  // line to clear.
  if (ticker_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(ticker_->mu);
    ticker_->stop = true;
  }
  ticker_->cv.notify_all();
  ticker_->thread.join();
  ClearProgress();
}

}  // namespace zc::cli
