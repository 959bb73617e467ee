#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct sqlite3;

namespace zc::testutil {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers; they fail the running test on error.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
bool Exists(const std::string& path);
// Writes an executable /bin/sh script: "#!/bin/sh", a line feed, `body`.
void WriteScript(const std::string& path, std::string_view body);
// Everything written to `f` so far, read back from its start.
std::string ReadBack(std::FILE* f);
// `n` bytes of a fixed pseudo-random sequence: compression cannot shrink
// them, so an archive's entry keeps its size.
std::string Noise(size_t n);

// Sets (or, given nullopt, removes) an environment variable of this process
// for the life of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// The path of a fixture file under tests/fixtures.
std::string Fixture(std::string_view relative);

// Queries on a store for checks: every value as text, "NULL" for SQL NULL.
// Opens the file read-only and closes it when it goes away, or borrows an
// open connection (to see what it has not committed yet). A query that
// fails fails the running test.
class StoreQuery {
 public:
  explicit StoreQuery(const std::string& path);
  explicit StoreQuery(sqlite3* db) : db_(db) {}
  ~StoreQuery();
  StoreQuery(const StoreQuery&) = delete;
  StoreQuery& operator=(const StoreQuery&) = delete;

  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // The first column of every row, joined by "\n".
  std::string Column(const std::string& sql);
  // One text per row, its columns joined by "|".
  std::vector<std::string> Lines(const std::string& sql);
  // The first column of the first row as a number; -1 when there is no row.
  int64_t Int(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  bool owned_ = false;
};

// The per-source figures a store keeps (source_figures) beside the same
// figures counted from its messages: empty when they agree, else both
// listings. A source whose messages are all gone must show zeros.
std::string FiguresVsCount(StoreQuery& q);

struct CliResult {
  int status = -1;  // exit status; 128 + signal when killed by one
  std::string out;
  std::string err;
};

// How long a folder file must have been left alone before the collector
// takes its last message as complete, overridable for tests alone. The
// test processes set it to 0 at start unless it is set already, so files a
// test has just written count as finished; a test of the rule itself
// passes its own value.
inline constexpr const char* kQuietEnv = "ZELVAR_TEST_QUIET_SECONDS";
// The value of kQuietEnv in this process.
std::string QuietSeconds();
// Sets a file's modification and access times `seconds` into the past, as
// if nothing had written to it since; a failure fails the test.
void Age(const std::string& path, int seconds);

// Runs `binary` with `args` and exactly the environment `env` (plus PATH
// and kQuietEnv from the current process unless `env` names them), with standard input
// closed (/dev/null), and collects both output streams.
CliResult Run(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd = "");

// The SHA-256 of a file as `sha256sum` (or `shasum -a 256`) prints it: 64
// lower-case hex digits. Fails the running test when neither runs.
std::string Sha256Sum(const std::string& path);

// Run with `input` on standard input (a pipe closed after the last byte),
// as if typed ahead by a user.
CliResult RunWithInput(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& cwd = "");

// A child process started like Run, watched while it runs: the test reads
// its standard error up to a mark and then signals it.
class Child {
 public:
  // With `err_terminal`, standard error is a terminal (200 columns wide)
  // rather than a pipe, as for a person watching the run.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, bool err_terminal = false);
  // Kills and reaps the child if Wait was not called.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads standard error until `text` has appeared `occurrences` times in
  // all of it; false when the child closed it first.
  bool WaitForErr(std::string_view text, int occurrences = 1);
  void Signal(int sig);
  // Collects the rest of both streams and the exit status.
  CliResult Wait();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
  std::thread out_reader_;
};

}  // namespace zc::testutil
