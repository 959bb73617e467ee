#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The path of a fixture file under tests/fixtures.
std::string Fixture(std::string_view relative);

struct CliResult {
  int status = -1;  // exit status; 128 + signal when killed by one
  std::string out;
  std::string err;
};

// Runs `binary` with `args` and exactly the environment `env` (plus PATH
// from the current process unless `env` names one), with standard input
// closed (/dev/null), and collects both output streams.
CliResult Run(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& cwd = "");

// A child process started like Run, watched while it runs: the test reads
// its standard error up to a mark and then signals it.
class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env);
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
