#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/process.h"

// A real terminal for the end-to-end tests: tmux on a socket of the test's
// own, so no other tmux is touched.
namespace zc::testutil {

class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { (void)run({"kill-server"}); }
  util::CommandResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket_});
    return util::RunCommand("tmux", args);
  }
  std::string screen() const { return run({"capture-pane", "-p", "-t", "run"}).Output; }
  // Waits (up to `limit`) until the screen shows `text`.
  bool waitFor(const std::string& text, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

 private:
  std::string socket_;
};

// `s` in single quotes for the shell tmux starts the command in.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace zc::testutil
