#include "onboard/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "util/files.h"
#include "util/terminal.h"
#include "util/text.h"

namespace zc::onboard {

void LineChannel::Send(std::string line) {
  std::unique_lock lock(mu_);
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
    if (nl == end) {
      pending.append(buf + start, end - start);
      start = end;
      continue;
    }
    pending.append(buf + start, nl + 1 - start);
    start = nl + 1;
    ch.Send(std::move(pending));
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

interruptWatch::interruptWatch(std::function<void(int sig)> stop) : stop_(std::move(stop)) {
  thread_ = std::thread([this] {
    while (!done_.load()) {
      if (!collecting_.load()) stopNow();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

interruptWatch::~interruptWatch() {
  done_.store(true);
  thread_.join();
}

void interruptWatch::stopNow() {
  const int sig = util::InterruptSignal();
  if (sig == 0) return;
  std::call_once(once_, [&] { stop_(sig); });
}

void flow::rewrite(const std::string& text) {
  const int fd = fileno(out_);
  print("\r" + (fd >= 0 && util::IsTerminal(fd) ? util::FitLine(text, fd) : text));
}

namespace {

struct StartInfo {
  std::string argv0;
  std::string cwd;
};

StartInfo& startInfo() {
  static StartInfo info;
  return info;
}

// The program file a bare command name was found as, searching PATH the
// way the shell that started us did.
std::string lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (std::string_view dir : util::Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

void RecordStart(const char* argv0) {
  StartInfo& info = startInfo();
  info.argv0 = argv0 != nullptr ? argv0 : "";
  char buf[4096];
  if (::getcwd(buf, sizeof buf) != nullptr) info.cwd = buf;
}

std::optional<std::string> executablePath() {
  const StartInfo& info = startInfo();
  // The path the user ran, made absolute: through a link it names the link
  // (Homebrew's bin/ or opt/ link), which outlives the versioned file behind
  // it.
  std::string ran = info.argv0;
  if (!ran.empty() && ran.find('/') == std::string::npos) ran = lookPath(ran);
  if (!ran.empty() && ran[0] != '/') {
    if (info.cwd.empty()) {
      ran.clear();
    } else {
      while (util::HasPrefix(ran, "./")) ran.erase(0, 2);
      ran = info.cwd + (info.cwd.back() == '/' ? "" : "/") + ran;
    }
  }
#if defined(__APPLE__)
  // The path the program was executed by, as the system recorded it; the
  // one the user ran when both name this program.
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    const std::string exe = buf;
    if (ran.empty() || !util::InfoOf(ran).SameFile(util::InfoOf(exe))) return exe;
  }
#endif
  if (ran.empty()) return std::nullopt;
  return ran;
}

std::string selfCmd() {
  auto path = executablePath();
  if (!path) return "./zelvar-collect";
  if (path->find_first_of(" \t") != std::string::npos) return "\"" + *path + "\"";
  return *path;
}

}  // namespace zc::onboard
