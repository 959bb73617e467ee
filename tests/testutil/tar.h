#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zc::testutil {

// One entry of a tar archive written by a test.
struct TarEntry {
  enum Kind { kFile, kFolder, kSymlink, kHardlink };
  // A regular file.
  TarEntry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  static TarEntry Folder(std::string n) { return TarEntry(std::move(n), "", kFolder, ""); }
  static TarEntry Symlink(std::string n, std::string to) {
    return TarEntry(std::move(n), "", kSymlink, std::move(to));
  }
  static TarEntry Hardlink(std::string n, std::string to) {
    return TarEntry(std::move(n), "", kHardlink, std::move(to));
  }

  std::string name;  // stored as given: "../x" and "/x" stay as they are
  std::string data;  // a file's content
  Kind kind = kFile;
  std::string target;  // of a link

 private:
  TarEntry(std::string n, std::string d, Kind k, std::string t)
      : name(std::move(n)), data(std::move(d)), kind(k), target(std::move(t)) {}
};

// The tar dialects a takeout may come in. GNU writes names over 100 bytes
// as long-name records, pax as extended headers; ustar splits them into
// prefix and name.
enum class TarFormat { kGnu, kPax, kUstar };

// Writes `entries` as a tar archive, gzipped when `gzip`, with libarchive's
// writer; fails the running test on error.
void WriteTar(const std::string& path, const std::vector<TarEntry>& entries, TarFormat format, bool gzip);

}  // namespace zc::testutil
