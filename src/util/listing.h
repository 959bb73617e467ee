#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Folder listings: what the readers and discovery walk.
namespace zc::util {

struct Entry {
  std::string name;
  bool is_dir = false;  // a real directory, not a link to one
};

struct DirClose {
  void operator()(DIR* d) const noexcept { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

// Opens directory `name` of `at` for listing; never follows a link, so a
// link that points back up the tree cannot make a loop. Null when it is no
// directory or cannot be opened.
DirHandle OpenDirAt(int at, const char* name);

// The entries of an open directory (without "." and ".."), sorted by name
// byte by byte. Entries whose type cannot be told are left out.
std::vector<Entry> ReadEntries(DIR* d);

// The entries of `dir` (without "." and ".."), sorted by name byte by byte.
// Entries whose type cannot be told are left out. Nothing when `dir` cannot
// be listed, with errno telling why.
std::optional<std::vector<Entry>> ListDir(const std::string& dir);

// `dir` + "/" + `name`, with no second slash when `dir` ends in one; just
// `name` when `dir` is empty.
std::string JoinPath(const std::string& dir, std::string_view name);

}  // namespace zc::util
