#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testutil/testutil.h"

namespace zc::tbdrop::testing {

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

}  // namespace zc::tbdrop::testing
