/*
 * Handles the console of a guided run. A detached thread cuts the input descriptor into lines and
 * hands them over through a one-slot channel; readLine, confirm and waitEnter draw from that same
 * channel, so a typed line goes to whichever asks next. Output goes through print, which flushes
 * each time. A second thread polls for a caught signal and turns it into one call of the stop
 * callback, held back while a collection runs.
 */
#include "onboard/console.h"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "util/self.h"
#include "util/terminal.h"
#include "util/text.h"

namespace zc::onboard {

void LineChannel::Send(std::string line) {
  std::unique_lock lock(mu_);
  // An earlier line may still be in the slot, and overwriting it would lose it. If the channel
  // closes meanwhile, the new line is dropped.
  cv_.wait(lock, [&] { return !slot_ || closed_; });
  if (closed_) return;
  slot_ = std::move(line);
  cv_.notify_all();
  // Hand-over without a buffer: the sender holds the line until it is taken.
  cv_.wait(lock, [&] { return !slot_ || closed_; });
}

void LineChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

LineChannel::Got LineChannel::Receive(std::string* line,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return slot_.has_value() || closed_; };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return Got::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  // The slot is checked before the end is reported, so a line already handed in is still delivered
  // after Close.
  if (!slot_) return Got::Closed;
  *line = std::move(*slot_);
  slot_.reset();
  cv_.notify_all();
  return Got::Line;
}

void readLines(int fd, LineChannel& ch) {
  char buf[4096];
  size_t start = 0;
  size_t end = 0;
  std::string pending;  // a line longer than the buffer, gathered so far
  for (;;) {
    if (start == end) {
      start = end = 0;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      end = static_cast<size_t>(n);
    }
    size_t nl = start;
    while (nl < end && buf[nl] != '\n') ++nl;
    // No line feed yet: "ab" at the end of one read and "c\n" in the next go out together as
    // "abc\n".
    if (nl == end) {
      pending.append(buf + start, end - start);
      start = end;
      continue;
    }
    pending.append(buf + start, nl + 1 - start);
    start = nl + 1;
    ch.Send(std::move(pending));
    // A moved-from string has unspecified content, so it is emptied before the next line is
    // gathered.
    pending.clear();
  }
  if (!pending.empty()) ch.Send(std::move(pending));
  ch.Close();
}

LineChannel& flow::lineCh() {
  std::call_once(once_, [this] {
    lines_ = std::make_shared<LineChannel>();
    // The reader is never stopped: it ends with the input, or is abandoned
    // when the process exits. It keeps the channel alive on its own.
    std::thread([ch = lines_, fd = in_] { readLines(fd, *ch); }).detach();
  });
  return *lines_;
}

std::optional<std::string> flow::readLine() {
  std::string line;
  if (lineCh().Receive(&line) != LineChannel::Got::Line) return std::nullopt;
  return line;
}

bool flow::confirm(const std::string& question, bool def) {
  if (opts_.AssumeYes) return true;
  print(question + (def ? " [Y/n] " : " [y/N] "));
  auto line = readLine();
  if (!line) {
    print("\n");
    return def;
  }
  const std::string answer = util::ToLower(util::TrimSpace(*line));
  if (answer.empty()) return def;
  // Any other answer counts as no, even when the default is yes.
  return answer == "y" || answer == "yes";
}

void flow::waitEnter(const std::string& what) {
  if (opts_.AssumeYes) return;
  print(what + " — press Enter when done. ");
  (void)readLine();
}

void flow::say(const std::string& text) { print(text + "\n"); }

void flow::step(const std::string& text) { print("\n▸ " + text + "\n"); }

void flow::print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

InterruptWatch::InterruptWatch(std::function<void(int sig)> stop) : stop_(std::move(stop)) {
  thread_ = std::thread([this] {
    while (!done_.load()) {
      if (!collecting_.load()) StopNow();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

InterruptWatch::~InterruptWatch() {
  // The flag must be set before the join, or the thread would loop for ever; the join may take one
  // 50 ms sleep.
  done_.store(true);
  thread_.join();
}

void InterruptWatch::StopNow() {
  const int sig = util::InterruptSignal();
  if (sig == 0) return;
  std::call_once(once_, [&] { stop_(sig); });
}

void flow::rewrite(const std::string& text) {
  const int fd = fileno(out_);
  print("\r" + (fd >= 0 && util::IsTerminal(fd) ? util::FitLine(text, fd) : text));
}

std::string selfCmd() {
  auto path = util::ExecutablePath();
  if (!path) return "./zelvar-collect";
  if (path->find_first_of(" \t") != std::string::npos) return "\"" + *path + "\"";
  return *path;
}

}  // namespace zc::onboard
