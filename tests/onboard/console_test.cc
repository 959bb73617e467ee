#include "onboard/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace zc::onboard {
namespace {

// Standard input made of `typed` (then the end of input), and an output
// file that can be read back.
class Console {
 public:
  explicit Console(const std::string& typed, bool close_input = true) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    in_ = fds[0];
    write_end_ = fds[1];
    EXPECT_EQ(::write(write_end_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    if (close_input) closeInput();
    out_ = std::tmpfile();
  }
  ~Console() {
    closeInput();
    std::fclose(out_);
    // The reader may still hold the read end; it ends with the input.
  }
  void closeInput() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }
  int in() const { return in_; }
  std::FILE* out() const { return out_; }
  std::string written() const { return testutil::ReadBack(out_); }
  // What is still unread in the input.
  std::string unread() const {
    int flags = ::fcntl(in_, F_GETFL);
    ::fcntl(in_, F_SETFL, flags | O_NONBLOCK);
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(in_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    ::fcntl(in_, F_SETFL, flags);
    return s;
  }

 private:
  int in_ = -1;
  int write_end_ = -1;
  std::FILE* out_ = nullptr;
};

TEST(ConfirmTest, Answers) {
  struct Case {
    std::string typed;
    bool def;
    bool want;
  };
  const Case cases[] = {
      {"y\n", false, true},  {"Y\n", false, true},   {"yes\n", false, true},  {"  YES \t\n", false, true},
      {"ye\n", true, false}, {"yep\n", true, false}, {"no\n", true, false},   {"n\n", true, false},
      {"\n", true, true},    {"\n", false, false},   {"   \n", false, false}, {"y\r\n", false, true},
      {"y", false, true},  // the last remainder before the end of input still answers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed) + (c.def ? " default yes" : " default no"));
    Console con(c.typed);
    flow f(Options{}, con.in(), con.out());
    EXPECT_EQ(f.confirm("Go on?", c.def), c.want);
    EXPECT_EQ(con.written(), c.def ? "Go on? [Y/n] " : "Go on? [y/N] ");
  }
}

TEST(ConfirmTest, EndOfInputGivesDefaultsFromThenOn) {
  Console con("y");
  flow f(Options{}, con.in(), con.out());
  EXPECT_TRUE(f.confirm("One?", false));
  EXPECT_FALSE(f.confirm("Two?", false));
  EXPECT_TRUE(f.confirm("Three?", true));
  f.waitEnter("Do it");
  EXPECT_EQ(con.written(),
            "One? [y/N] "
            "Two? [y/N] \n"
            "Three? [Y/n] \n"
            "Do it — press Enter when done. ");
}

TEST(ConfirmTest, LinesTypedAheadAnswerInTurn) {
  Console con("n\n\nyes\n");
  flow f(Options{}, con.in(), con.out());
  EXPECT_FALSE(f.confirm("First?", true));
  f.waitEnter("Then this");  // takes the empty line
  EXPECT_TRUE(f.confirm("Second?", false));
  EXPECT_TRUE(f.confirm("Third?", true));  // input has ended
  EXPECT_EQ(con.written(),
            "First? [Y/n] "
            "Then this — press Enter when done. "
            "Second? [y/N] "
            "Third? [Y/n] \n");
}

TEST(AssumeYesTest, NeverPromptsNorReads) {
  Console con("no\nno\n", /*close_input=*/false);
  Options o;
  o.AssumeYes = true;
  flow f(o, con.in(), con.out());
  EXPECT_TRUE(f.confirm("Install?", false));
  EXPECT_TRUE(f.confirm("Open?", true));
  f.waitEnter("Sign in");
  EXPECT_EQ(con.written(), "");
  // Nothing was taken from the input: no reader was started.
  EXPECT_EQ(con.unread(), "no\nno\n");
}

TEST(OutputTest, SayAndStep) {
  Console con("");
  flow f(Options{}, con.in(), con.out());
  f.say("plain 5%s");
  f.step("A stage");
  f.say("  under it");
  EXPECT_EQ(con.written(), "plain 5%s\n\n▸ A stage\n  under it\n");
}

TEST(LineChannelTest, ReaderHandsOverWholeLines) {
  // A line longer than the reader's buffer, a blank line, a line with a
  // carriage return and a last remainder without a line feed.
  const std::string long_line = std::string(10000, 'x') + "\n";
  Console con(long_line + "\n" + "a\r\n" + "tail");
  LineChannel ch;
  std::thread reader([&] { readLines(con.in(), ch); });
  std::string line;
  std::vector<std::string> got;
  while (ch.Receive(&line) == LineChannel::Got::Line) got.push_back(line);
  reader.join();
  EXPECT_EQ(got, (std::vector<std::string>{long_line, "\n", "a\r\n", "tail"}));
  // Closed for good: every later receive ends at once.
  EXPECT_EQ(ch.Receive(&line), LineChannel::Got::Closed);
  EXPECT_EQ(ch.Receive(&line, std::chrono::steady_clock::now() + std::chrono::hours(1)),
            LineChannel::Got::Closed);
}

TEST(LineChannelTest, SendWaitsForTheReceiver) {
  LineChannel ch;
  std::atomic<int> sent{0};
  std::thread sender([&] {
    ch.Send("one\n");
    sent = 1;
    ch.Send("two\n");
    sent = 2;
    ch.Close();
  });
  std::string line;
  // Nobody has taken "one" yet, so the sender is still holding it.
  EXPECT_EQ(ch.Receive(&line, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            LineChannel::Got::Line);
  EXPECT_EQ(line, "one\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 1);  // "two" waits for a receiver
  EXPECT_EQ(ch.Receive(&line), LineChannel::Got::Line);
  EXPECT_EQ(line, "two\n");
  sender.join();
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(ch.Receive(&line), LineChannel::Got::Closed);
}

TEST(LineChannelTest, ReceiveGivesUpAtTheDeadline) {
  LineChannel ch;
  std::string line = "untouched";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.Receive(&line, start + std::chrono::milliseconds(30)), LineChannel::Got::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(line, "untouched");
}

}  // namespace
}  // namespace zc::onboard
