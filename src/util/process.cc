/*
 * Runs child processes through posix_spawnp and turns their end into a result or an error text.
 * RunCommand makes a pipe, has Start launch the child on it, and drains it until end of output,
 * the deadline or the size cap. It then reaps the child with WaitChild and lets Judge translate
 * the wait status. CommandOutput wraps that result, while RunAttached skips the pipe and only
 * starts, waits and judges. With a time limit the child leads its own process group, and the same
 * flag must reach Start, KillChild and WaitChild.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace zc::util {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns one descriptor, with -1 meaning none. It can't be copied, since two owners would close the
// same number twice, the second time perhaps hitting an unrelated file.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A pipe whose ends are closed on exec and never sit on 0, 1 or 2 (where a
// dup2 onto the child's standard streams would clash with them).
bool MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int& fd : fds) {
    if (fd <= 2) {
      // F_DUPFD picks the lowest free number from 3 up. If this process runs with standard input
      // closed, pipe may hand out 0, which moves to 3 or above. A failed move leaves -1, which is
      // tested only after both ends have owners, so the other end still gets closed.
      int moved = fcntl(fd, F_DUPFD, 3);
      close(fd);
      fd = moved;
    }
  }
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Whole seconds print as seconds, anything else as milliseconds: 2000 gives "2s", 1500 gives
// "1500ms".
std::string LimitText(milliseconds limit) {
  const long long ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGKILL:
      return "signal: killed";
    case SIGTERM:
      return "signal: terminated";
    case SIGINT:
      return "signal: interrupt";
    case SIGHUP:
      return "signal: hangup";
    case SIGPIPE:
      return "signal: broken pipe";
    case SIGSEGV:
      return "signal: segmentation fault";
    case SIGABRT:
      return "signal: aborted";
    default:
      return "signal: " + std::to_string(sig);
  }
}

std::string SpawnFailure(const std::string& name, int err) {
  std::string quoted = "\"" + name + "\"";
  // Without a slash the name was searched for in PATH, so ENOENT means the search failed; with a
  // slash the system's own reason is given.
  if (err == ENOENT && name.find('/') == std::string::npos) {
    return "exec: " + quoted + ": executable file not found in $PATH";
  }
  return "exec: " + quoted + ": " + std::strerror(err);
}

void SleepBriefly() {
  struct timespec ts {
    0, 10 * 1000 * 1000
  };
  nanosleep(&ts, nullptr);
}

// How the child's standard streams are set up.
struct Streams {
  int out = -1;  // write end for standard output; -1 keeps ours
  bool combine = false;
  bool stderr_only = false;  // `out` takes standard error; standard output goes to /dev/null
  bool stderr_to_null = false;
  bool stdin_from_null = true;
};

// Starts the child; returns 0 or the errno-style reason it could not start.
int Start(const std::string& name, const std::vector<std::string>& args, const Streams& streams,
          bool own_group, pid_t* pid) {
  SpawnActions fa;
  if (streams.stdin_from_null) posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the child in the order added. stderr_only is tested first, so it wins when
  // combine is set too. The copies dup2 makes stay open across exec, while the original pipe ends
  // close.
  if (streams.out >= 0 && streams.stderr_only) {
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), streams.out, 2);
  } else if (streams.out >= 0) {
    posix_spawn_file_actions_adddup2(fa.get(), streams.out, 1);
    if (streams.combine) posix_spawn_file_actions_adddup2(fa.get(), streams.out, 2);
  }
  if (streams.stderr_to_null && !streams.combine && !streams.stderr_only) {
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  }

  SpawnAttr attr;
  // Blocked and ignored signals both survive exec, so the child gets an empty mask as well as
  // default handling. Both settings take effect only through these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's group number equal its pid, which is what lets KillChild address
    // the group as -pid.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr.get(), &none);
  // Signals this process may ignore go back to their defaults in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(name);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  // These pointers reach into argv_s, which must stay alive and unchanged until the spawn call
  // returns.
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  return posix_spawnp(pid, name.c_str(), fa.get(), attr.get(), argv.data(), environ);
}

void KillChild(pid_t pid, bool own_group) {
  if (own_group) {
    kill(-pid, SIGKILL);
  } else {
    kill(pid, SIGKILL);
  }
}

// Waits for the child. With a deadline, a child still running when it
// passes is killed (with its group) and *killed_by_us is set.
int WaitChild(pid_t pid, bool own_group, bool has_deadline, Clock::time_point deadline, bool* killed_by_us) {
  int wstatus = 0;
  if (has_deadline) {
    for (;;) {
      // WNOHANG returns 0 while the child runs, so this polls about every 10 ms. The child is
      // checked before the clock, so one that has already ended is reaped with its own status even
      // when the deadline has passed.
      pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) return wstatus;
      if (r < 0 && errno != EINTR) return 0;
      if (Clock::now() >= deadline) {
        KillChild(pid, own_group);
        *killed_by_us = true;
        break;
      }
      SleepBriefly();
    }
  }
  // Reached without a deadline or after the kill. The blocking wait reaps the child, so it doesn't
  // stay behind as a zombie.
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return wstatus;
}

// Fills ExitStatus and Failure from a wait status.
void Judge(int wstatus, CommandResult* res) {
  if (WIFEXITED(wstatus)) {
    res->ExitStatus = WEXITSTATUS(wstatus);
    if (res->ExitStatus != 0) res->Failure = "exit status " + std::to_string(res->ExitStatus);
  } else if (WIFSIGNALED(wstatus)) {
    res->Failure = SignalText(WTERMSIG(wstatus));
  } else {
    res->Failure = "ended abnormally";
  }
}

}  // namespace

CommandResult RunCommand(const std::string& name, const std::vector<std::string>& args,
                         const CommandOptions& opts) {
  CommandResult res;
  const bool has_deadline = opts.TimeLimit.count() > 0;
  // Taken before the spawn, so the time spent starting the child counts against the limit. It is
  // used only when has_deadline is set.
  const Clock::time_point deadline = Clock::now() + opts.TimeLimit;

  Fd read_end;
  Fd write_end;
  if (!MakePipe(&read_end, &write_end)) {
    res.Failure = std::string("pipe: ") + std::strerror(errno);
    return res;
  }
  Streams streams;
  streams.out = write_end.get();
  streams.combine = opts.CombineStderr;
  streams.stderr_only = opts.StderrOnly;
  streams.stderr_to_null = true;
  streams.stdin_from_null = !opts.InheritStdin;

  pid_t pid = 0;
  if (int err = Start(name, args, streams, has_deadline, &pid); err != 0) {
    res.Failure = SpawnFailure(name, err);
    return res;
  }
  write_end.reset();  // so that the read end sees the end of output once the child is done

  bool out_of_time = false;
  bool too_much = false;
  char buf[16384];
  for (;;) {
    int wait_ms = -1;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        out_of_time = true;
        break;
      }
      // The cast above drops fractions of a millisecond, so one is added to keep poll from waking
      // early: with 2.4 ms left it waits 3. A timeout returns 0 and loops back to the deadline
      // check.
      wait_ms = static_cast<int>(left) + 1;
    }
    struct pollfd p {
      read_end.get(), POLLIN, 0
    };
    int n = poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    ssize_t got = read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    // Output never grows past MaxOutput, so this can't wrap. With a cap of 100 and 90 bytes held,
    // a read of 16 keeps 10 and ends the loop. Output of exactly 100 bytes passes, because only a
    // further byte exceeds the room of 0.
    const size_t room = opts.MaxOutput - res.Output.size();
    if (static_cast<size_t>(got) > room) {
      res.Output.append(buf, room);
      too_much = true;
      break;
    }
    res.Output.append(buf, static_cast<size_t>(got));
  }
  // Closed before the wait, so a child still writing gets SIGPIPE or a write error instead of
  // blocking forever on a full pipe.
  read_end.reset();

  bool killed_by_us = false;
  if (out_of_time || too_much) {
    KillChild(pid, has_deadline);
    killed_by_us = true;
  }
  // With a time limit the kill above takes the whole group, so whatever the
  // command started and that still holds its output goes too. (Not after
  // the wait: once reaped, the group's number may be reused.)
  const int wstatus = WaitChild(pid, has_deadline, has_deadline, deadline, &killed_by_us);

  Judge(wstatus, &res);
  // A child may exit by itself just before the kill lands; its real status then stands. The size
  // message takes precedence below, since that kill also ends in SIGKILL but is no timeout.
  const bool died_of_our_kill = killed_by_us && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
  if (too_much) {
    res.Failure = "output larger than " + std::to_string(opts.MaxOutput) + " bytes (killed)";
  } else if (died_of_our_kill) {
    res.TimedOut = true;
    res.Failure = "timed out after " + LimitText(opts.TimeLimit) + " (killed)";
  }
  return res;
}

ErrorOr<std::string> CommandOutput(const std::string& name, const std::vector<std::string>& args,
                                   const CommandOptions& opts) {
  CommandResult res = RunCommand(name, args, opts);
  // On failure the captured output is dropped and only the reason is passed on.
  if (!res.ok()) return Err(res.Failure);
  return std::move(res.Output);
}

ErrorOr<void> RunAttached(const std::string& name, const std::vector<std::string>& args,
                          std::chrono::milliseconds time_limit) {
  const bool has_deadline = time_limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + time_limit;
  Streams streams;
  // With out left at -1 and this off, Start adds no file actions and the child shares all three
  // streams. There is no output to drain, so WaitChild alone enforces the limit.
  streams.stdin_from_null = false;
  pid_t pid = 0;
  if (int err = Start(name, args, streams, has_deadline, &pid); err != 0) return Err(SpawnFailure(name, err));
  bool killed_by_us = false;
  const int wstatus = WaitChild(pid, has_deadline, has_deadline, deadline, &killed_by_us);
  CommandResult res;
  Judge(wstatus, &res);
  if (killed_by_us && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) {
    res.Failure = "timed out after " + LimitText(time_limit) + " (killed)";
  }
  if (!res.ok()) return Err(res.Failure);
  return {};
}

}  // namespace zc::util
