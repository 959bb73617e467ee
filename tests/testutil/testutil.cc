/*
 * Supports tests with temporary files, environment changes, store queries and child processes.
 * Most helpers report trouble as a failure of the running test and then return a plain value, so
 * callers carry on without exceptions. Child processes share one path: spawnChild sets up the
 * streams and environment, Drain reads a stream to its end, and waitStatus reaps the process. Run
 * and RunWithInput do all of this in one call, while Child spreads it over its lifetime so that a
 * test can act in between. Output is drained before the process is reaped, because a child blocked
 * on a full pipe would never exit.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zc::testutil {

namespace {
// Folder files written by a test are brand new; unless a test asks for the
// real quiet period, they count as finished at once.
const bool kQuietDefault = [] { return ::setenv(kQuietEnv, "0", 0) == 0; }();
}  // namespace

std::string QuietSeconds() {
  (void)kQuietDefault;
  // The variable is read on each call, so a ScopedEnv in force at that moment is seen.
  const char* v = std::getenv(kQuietEnv);
  return v != nullptr ? v : "0";
}

// Takes the current time once and uses it for both access and modification time, so the two are
// equal.
void Age(const std::string& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/zc-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a zero byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  // On failure path_ stays empty, which tells the destructor that there is nothing to remove.
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Listing a folder and unlinking its entries need owner permissions on the folder itself. They
    // are added before the iterator's next step, which is what descends into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // The error code keeps this from throwing out of a destructor; a failed removal is not reported.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream must be open for both reading and writing. Flushing and rewinding is also what C
// requires when a stream turns from writing to reading. The position is left at the end.
std::string ReadBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// A xorshift generator that starts from the same state on each call, so Noise(5) equals the first
// five bytes of Noise(10). The state must not start at zero, since shifts and xors would keep it
// there.
std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// Looks at the link itself, so a dangling symbolic link exists. A path that cannot be examined
// counts as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void WriteScript(const std::string& path, std::string_view body) {
  WriteFile(path, "#!/bin/sh\n" + std::string(body));
  std::error_code ec;
  // Replaces the mode rather than adding to it: the script ends up as 0750.
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec,
                               ec);
  if (ec) ADD_FAILURE() << "chmod " << path << ": " << ec.message();
}

// Objects for the same variable must go away in reverse order of creation, since each restores the
// value it found.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because the setenv below may invalidate the pointer. had_ tells a variable
  // set to empty text from one that was not set.
  if (const char* v = std::getenv(name_.c_str()); v != nullptr) {
    had_ = true;
    old_ = v;
  }
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (name_.empty()) return;
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string Fixture(std::string_view relative) {
#ifdef ZC_FIXTURES
  return std::string(ZC_FIXTURES) + "/" + std::string(relative);
#else
  return std::string(relative);
#endif
}

StoreQuery::StoreQuery(const std::string& path) : owned_(true) {
  // Without the create flag, a missing file is an error instead of a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
}

StoreQuery::~StoreQuery() {
  // A borrowed connection is left open for its owner.
  if (owned_) sqlite3_close(db_);
}

// A query that fails midway still returns the rows read before the error, besides failing the
// test.
std::vector<std::vector<std::string>> StoreQuery::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return rows;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string>& row = rows.emplace_back();
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      // The explicit length keeps text with zero bytes inside whole. It is asked for after the
      // text, since fetching the text may convert the value and change its size.
      row.push_back(p == nullptr ? "NULL" : std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c))));
    }
  }
  // Checked before finalizing, while the connection still holds this statement's error message.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
  sqlite3_finalize(st);
  return rows;
}

std::string StoreQuery::Column(const std::string& sql) {
  std::string out;
  for (const auto& row : Rows(sql)) {
    if (!out.empty()) out += "\n";
    out += row.empty() ? "" : row[0];
  }
  return out;
}

// A row of 'a' and NULL becomes "a|NULL".
std::vector<std::string> StoreQuery::Lines(const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : Rows(sql)) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) line += (c == 0 ? "" : "|") + row[c];
    out.push_back(line);
  }
  return out;
}

// SQL NULL arrives as the text "NULL", which parses as 0, so only a missing row or a failed query
// gives -1.
int64_t StoreQuery::Int(const std::string& sql) {
  const auto rows = Rows(sql);
  if (rows.empty() || rows[0].empty()) return -1;
  return std::strtoll(rows[0][0].c_str(), nullptr, 10);
}

std::string FiguresVsCount(StoreQuery& q) {
  // Sources whose kept figures are all zero or null are left out, because the count below has no
  // group for a source without messages. Any leftover figure keeps its row in and shows up as a
  // difference.
  const std::string kept = q.Column(
      "SELECT source_id || '|' || n_in || '|' || n_out || '|' || COALESCE(first_ts, '') || '|' || "
      "COALESCE(last_ts, '') || '|' || threads FROM source_figures "
      "WHERE n_in + n_out > 0 OR threads <> 0 OR first_ts IS NOT NULL OR last_ts IS NOT NULL "
      "ORDER BY source_id");
  // A comparison is 1 or 0 in SQLite, so its sum counts matches: two messages in and one out, all
  // in one thread of source 3, give "3|2|1|first|last|1". Empty timestamps become NULL so that MIN
  // and MAX skip them.
  const std::string counted = q.Column(
      "SELECT source_id || '|' || SUM(direction = 'in') || '|' || SUM(direction = 'out') || '|' || "
      "COALESCE(MIN(NULLIF(ts, '')), '') || '|' || COALESCE(MAX(NULLIF(ts, '')), '') || '|' || "
      "COUNT(DISTINCT thread_key) FROM messages GROUP BY source_id ORDER BY source_id");
  if (kept == counted) return "";
  return "kept:\n" + kept + "\ncounted:\n" + counted;
}

namespace {

// Takes ownership of `fd` and closes it. Any error but an interruption counts as the end, which
// suits a terminal too: on Linux its reading side reports an error once the other side is closed.
std::string Drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  return out;
}

}  // namespace

namespace {

// Starts `binary` as Run describes; on success `*pid`, `*out_fd` and
// `*err_fd` (read ends of standard output and error) are set. Standard
// input is `in_fd` when it is not -1, else /dev/null.
// A pseudo-terminal of 200 columns that passes bytes through unchanged (no
// "\r" added before line feeds): [0] the side the test reads, [1] the side
// the child writes to.
bool openTerminal(int fds[2]) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The child's side can be opened only after it has been granted and unlocked. O_NOCTTY keeps the
  // terminal from becoming the test process's controlling one.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
    if (master >= 0) close(master);
    return false;
  }
  const char* name = ptsname(master);
  const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY) : -1;
  if (slave < 0) {
    ADD_FAILURE() << "open pty: " << std::strerror(errno);
    close(master);
    return false;
  }
  struct termios raw {};
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    (void)tcsetattr(slave, TCSANOW, &raw);
  }
  struct winsize ws {};
  ws.ws_col = 200;
  ws.ws_row = 50;
  (void)ioctl(slave, TIOCSWINSZ, &ws);
  (void)fcntl(master, F_SETFD, FD_CLOEXEC);
  (void)fcntl(slave, F_SETFD, FD_CLOEXEC);
  fds[0] = master;
  fds[1] = slave;
  return true;
}

// On success the caller owns both read ends and must reap `*pid`. `in_fd` stays the caller's to
// close.
bool spawnChild(const std::string& binary, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& cwd, pid_t* pid,
                int* out_fd, int* err_fd, int in_fd = -1, bool err_terminal = false) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || (err_terminal ? !openTerminal(err_pipe) : pipe(err_pipe) != 0)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // The copies that dup2 makes do not inherit close-on-exec, so the child keeps its standard
  // streams even where the originals are marked.
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);

  std::vector<std::string> argv_s;
  argv_s.push_back(binary);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete, since a growing vector moves its strings.
  // argv_s must outlive the spawn; the same holds for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> full_env = env;
  if (full_env.find("PATH") == full_env.end()) {
    const char* p = std::getenv("PATH");
    full_env["PATH"] = p != nullptr ? p : "/usr/bin:/bin";
  }
  if (full_env.find(kQuietEnv) == full_env.end()) full_env[kQuietEnv] = QuietSeconds();
  std::vector<std::string> env_s;
  for (const auto& [k, v] : full_env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn has no portable "change directory" action; run from `cwd`
  // through a tiny shell-free wrapper: change here, spawn, change back.
  std::string old_cwd;
  // The working directory belongs to the whole process, so no other thread may depend on relative
  // paths until it is restored.
  if (!cwd.empty()) {
    old_cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(cwd);
  }
  int rc = posix_spawn(pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  if (!cwd.empty()) std::filesystem::current_path(old_cwd);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or Drain would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << binary << ": " << std::strerror(rc);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  *out_fd = out_pipe[0];
  *err_fd = err_pipe[0];
  return true;
}

int waitStatus(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

std::string Sha256Sum(const std::string& path) {
  // env looks the tool up in PATH and exits non-zero when it is absent, which leads to the second
  // tool.
  CliResult r = Run("/usr/bin/env", {"sha256sum", path}, {});
  if (r.status != 0) r = Run("/usr/bin/env", {"shasum", "-a", "256", path}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // The digest comes first on the line, ahead of the file name.
  return r.out.substr(0, 64);
}

CliResult Run(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd) {
  CliResult res;
  pid_t pid = 0;
  int out_fd = -1;
  int err_fd = -1;
  if (!spawnChild(binary, args, env, cwd, &pid, &out_fd, &err_fd)) return res;
  // Both streams are read at once. Reading them in turn could hang: the child blocks on a full
  // error pipe while the test waits for its output to end.
  std::thread err_reader([&] { res.err = Drain(err_fd); });
  res.out = Drain(out_fd);
  // The join must come before `res` is returned, as the thread writes into it.
  err_reader.join();
  res.status = waitStatus(pid);
  return res;
}

CliResult RunWithInput(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& cwd) {
  CliResult res;
  int in_pipe[2];
  if (pipe(in_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return res;
  }
  // The child must not inherit the write end, or its input would never end.
  (void)fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
  pid_t pid = 0;
  int out_fd = -1;
  int err_fd = -1;
  const bool started = spawnChild(binary, args, env, cwd, &pid, &out_fd, &err_fd, in_pipe[0]);
  // With the parent's copy closed, a write after the child has gone fails instead of blocking on a
  // full pipe.
  close(in_pipe[0]);
  if (!started) {
    close(in_pipe[1]);
    return res;
  }
  // Input gets its own thread because a child may fill its output pipes before it has read
  // everything.
  std::thread in_writer([&] {
    // A child that stops reading early must not make this test hang.
    signal(SIGPIPE, SIG_IGN);
    for (size_t done = 0; done < input.size();) {
      ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing is what gives the child its end of input.
    close(in_pipe[1]);
  });
  std::thread err_reader([&] { res.err = Drain(err_fd); });
  res.out = Drain(out_fd);
  err_reader.join();
  in_writer.join();
  res.status = waitStatus(pid);
  return res;
}

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, bool err_terminal) {
  if (!spawnChild(binary, args, env, "", &pid_, &out_fd_, &err_fd_, -1, err_terminal)) {
    pid_ = -1;
    return;
  }
  // Standard output is drained in the background, so the child cannot stall on it while the test
  // watches standard error. out_ belongs to this thread until Wait joins it.
  out_reader_ = std::thread([this] { out_ = Drain(out_fd_); });
}

// Wait also joins the reader thread; destroying a thread that is still joinable would end the test
// program.
Child::~Child() {
  if (pid_ > 0) {
    Signal(SIGKILL);
    (void)Wait();
  }
}

// Counts from the start of all error output, not from the previous call: to see a mark a second
// time, ask for two occurrences. `text` must not be empty, as the search advances by its length.
bool Child::WaitForErr(std::string_view text, int occurrences) {
  if (pid_ <= 0) return false;
  char buf[4096];
  for (;;) {
    size_t found = 0;
    // Searching the whole buffer again finds a mark that was split between two reads.
    for (size_t at = err_.find(text); at != std::string::npos; at = err_.find(text, at + text.size()))
      ++found;
    if (found >= static_cast<size_t>(occurrences)) return true;
    ssize_t n = read(err_fd_, buf, sizeof buf);
    if (n > 0) {
      err_.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;  // the child closed standard error (it ended)
    }
  }
}

void Child::Signal(int sig) {
  // The check matters because kill with -1, the value after Wait, would signal every process the
  // user may reach.
  if (pid_ > 0) kill(pid_, sig);
}

CliResult Child::Wait() {
  CliResult res;
  if (pid_ <= 0) return res;
  // Text already taken by WaitForErr goes in front, so the result holds the complete stream.
  res.err = err_ + Drain(err_fd_);
  out_reader_.join();
  res.out = out_;
  res.status = waitStatus(pid_);
  // Marks the child as reaped: the destructor then does nothing, and a second Wait returns an
  // empty result with status -1.
  pid_ = -1;
  return res;
}

}  // namespace zc::testutil
