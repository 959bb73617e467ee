#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/interrupt.h"

// The terminal side of the guided first run: headed steps and plain lines,
// yes/no questions, waits for Enter, and the one background reader of
// standard input that hands typed lines to the flow.
namespace zc::onboard {

// The settings of one guided run.
struct Options {
  std::vector<std::string> Self;  // the user's own addresses, in the order given
  std::string Server;             // IMAP server filter; empty means "office365"
  std::string KitDir;      // folder holding zelvar.mcpb; empty: beside the binary, then the working dir
  std::string DBPath;      // store file; empty: the default path
  bool AssumeYes = false;  // answer every question yes, skip every wait and the sync watch
};

// A hand-over of text lines with no buffer: Send waits until a receiver has
// taken the line. Once closed, every receive reports the end at once.
class LineChannel {
 public:
  enum class Got { Line, Closed, Timeout };

  // Waits until a receiver takes `line`, or the channel is closed.
  void Send(std::string line);
  void Close();
  // Waits for the next line (or the end). With a deadline, gives up then.
  Got Receive(std::string* line,
              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  bool closed_ = false;
};

// Reads `fd` through a 4096-byte buffer and sends each line (with its line
// feed; a last unterminated remainder as it is) on `ch`, then closes `ch`
// when the input ends or fails. Empty reads are never sent.
void readLines(int fd, LineChannel& ch);

// One guided run's console: its options and, once something asks for
// input, the channel fed by the reader of standard input.
class flow {
 public:
  // `in` is the descriptor the reader takes lines from, `out` where the
  // prompts and lines go.
  explicit flow(Options opts, int in = 0, std::FILE* out = stdout)
      : opts_(std::move(opts)), in_(in), out_(out) {}

  const Options& opts() const { return opts_; }

  // The line channel; the first call starts the background reader.
  LineChannel& lineCh();
  // The next line typed, or nullopt once the input has ended.
  std::optional<std::string> readLine();

  // Asks a yes/no question; empty input and the end of input give `def`.
  bool confirm(const std::string& question, bool def);
  // Asks the user to do something and waits for Enter (or the end of input).
  void waitEnter(const std::string& what);
  // Writes `text` and a line feed.
  void say(const std::string& text);
  // Writes an empty line, "▸ ", `text` and a line feed: the head of a stage.
  void step(const std::string& text);
  // Writes `text` as it is and flushes (for lines that rewrite themselves).
  void print(const std::string& text);
  // Rewrites the current line with `text`: a carriage return, then the
  // text; on a terminal the text is cut to its width and the rest of the
  // line erased, so that a line wider than the window does not wrap and
  // leave a copy above at every rewrite.
  void rewrite(const std::string& text);

 private:
  Options opts_;
  int in_;
  std::FILE* out_;
  std::once_flag once_;
  std::shared_ptr<LineChannel> lines_;
};

// Ctrl-C (and SIGTERM, SIGHUP) during a guided run, which spends most of
// its time waiting for a person: while it lives the signals are caught
// (util/interrupt.h), and a watcher thread calls `stop` with the signal's
// number once one came, unless a collection is under way: that stops by
// itself between messages, records its run and hands "interrupted" back.
// `stop` is called at most once in all (also through StopNow) and is
// expected to end the process.
class InterruptWatch {
 public:
  explicit InterruptWatch(std::function<void(int sig)> stop);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Leaves a signal to the collection while `on` is true.
  void Collecting(bool on) { collecting_.store(on); }
  // Calls `stop` now if a signal came; returns when none did.
  void StopNow();

 private:
  util::InterruptScope scope_;
  std::function<void(int)> stop_;
  std::once_flag once_;
  std::atomic<bool> collecting_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The text that names this program on a command line: its absolute path,
// in double quotes when it holds a blank or a tab; "./zelvar-collect" when
// the path is unknown.
std::string selfCmd();

}  // namespace zc::onboard
