#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/testutil.h"

namespace zc::tbdrop::testtree {

// Builds a profile tree under a temporary home: paths are relative to the
// home, parent folders are made as needed.
class Tree {
 public:
  const std::string& home() const { return home_.path(); }
  std::string profiles() const { return home_ / "Library/Thunderbird/Profiles"; }
  std::string path(std::string_view rel) const { return home_ / rel; }

  std::string file(std::string_view rel, std::string_view content) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testutil::WriteFile(p, content);
    return p;
  }
  std::string dir(std::string_view rel) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  // A maildir folder with `cur` files in cur and `fresh` files in new.
  std::string maildir(std::string_view rel, int cur, int fresh) const {
    const std::string p = dir(rel);
    dir(std::string(rel) + "/tmp");
    dir(std::string(rel) + "/cur");
    dir(std::string(rel) + "/new");
    for (int i = 0; i < cur; ++i) file(std::string(rel) + "/cur/" + std::to_string(i) + ":2,S", kMessage);
    for (int i = 0; i < fresh; ++i) file(std::string(rel) + "/new/n" + std::to_string(i), kMessage);
    return p;
  }

  // A folder of Thunderbird's own maildir store: "cur" with `cur` files and
  // "tmp" with `partial` files, and no "new".
  std::string tbMaildir(std::string_view rel, int cur, int partial = 0) const {
    const std::string p = dir(std::string(rel) + "/cur");
    dir(std::string(rel) + "/tmp");
    for (int i = 0; i < cur; ++i) file(std::string(rel) + "/cur/" + std::to_string(i), kMessage);
    for (int i = 0; i < partial; ++i) file(std::string(rel) + "/tmp/t" + std::to_string(i), "From: half");
    return path(rel);
  }

  static constexpr std::string_view kMessage = "From: a@example.org\nSubject: s\n\nbody\n";

 private:
  testutil::TempDir home_;
};

// How WherePermissionsBind's reason begins when this machine cannot run the
// check (not when the check failed).
inline constexpr std::string_view kNobodyCannot = "as user nobody, cannot ";

// Runs `fn` where file permissions bind, and returns what it returned.
// Other users run it in place. The super-user (CI) is bound by no
// permission, so there it runs in a child process that first becomes user
// nobody, to whom the trees at `owned` are given (links themselves, not
// their targets). Nothing, with the reason in `*why`, when that child
// cannot be made or cannot reach the trees.
inline std::optional<std::string> WherePermissionsBind(const std::vector<std::string>& owned,
                                                       const std::function<std::string()>& fn,
                                                       std::string* why) {
  if (::geteuid() != 0) return fn();
  constexpr uid_t kNobody = 65534;
  for (const std::string& root : owned) {
    if (::lchown(root.c_str(), kNobody, kNobody) != 0) {
      *why = "chown " + root + ": " + std::strerror(errno);
      return std::nullopt;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (::lchown(e.path().c_str(), kNobody, kNobody) != 0) {
        *why = "chown " + e.path().string() + ": " + std::strerror(errno);
        return std::nullopt;
      }
    }
  }
  int out[2];
  if (::pipe(out) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(out[0]);
    // Exit status 2: could not become nobody; 3: cannot reach a tree (a
    // temporary folder under /root, say).
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    for (const std::string& root : owned) {
      if (::access(root.c_str(), R_OK | X_OK) != 0) ::_exit(3);
    }
    const std::string result = fn();
    size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = ::write(out[1], result.data() + done, result.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)) {
    *why = std::string(kNobodyCannot) + (WEXITSTATUS(status) == 2 ? "become that user" : "reach the tree");
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "the child running as user nobody ended with status " + std::to_string(status);
    return std::nullopt;
  }
  return result;
}

}  // namespace zc::tbdrop::testtree
