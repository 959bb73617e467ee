#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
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
// Writes an executable /bin/sh script: "#!/bin/sh", a line feed, `body`.
void WriteScript(const std::string& path, std::string_view body);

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

// Run with `input` on standard input (a pipe closed after the last byte),
// as if typed ahead by a user.
CliResult RunWithInput(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& input,
                       const std::string& cwd = "");

}  // namespace zc::testutil
