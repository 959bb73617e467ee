#pragma once

#include <string>
#include <vector>

// Directory listings shared by discovery and ingest.
namespace zc::tbdrop {

struct Entry {
  std::string name;
  bool is_dir = false;  // a real directory, not a link to one
};

// The entries of `dir` (without "." and ".."), sorted by name byte by byte.
// Entries whose type cannot be told are left out. False when `dir` cannot be
// listed.
bool listDir(const std::string& dir, std::vector<Entry>* out);

// `dir` + "/" + `name`.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace zc::tbdrop
