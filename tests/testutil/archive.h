#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zc::testutil {

// One entry of an archive written by a test.
struct ArchiveEntry {
  enum Kind { kFile, kFolder, kSymlink, kHardlink };
  // A regular file.
  ArchiveEntry(std::string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  static ArchiveEntry Folder(std::string n) { return ArchiveEntry(std::move(n), "", kFolder, ""); }
  static ArchiveEntry Symlink(std::string n, std::string to) {
    return ArchiveEntry(std::move(n), "", kSymlink, std::move(to));
  }
  static ArchiveEntry Hardlink(std::string n, std::string to) {
    return ArchiveEntry(std::move(n), "", kHardlink, std::move(to));
  }

  std::string name;  // stored as given: "../x" and "/x" stay as they are
  std::string data;  // a file's content
  Kind kind = kFile;
  std::string target;  // of a link

 private:
  ArchiveEntry(std::string n, std::string d, Kind k, std::string t)
      : name(std::move(n)), data(std::move(d)), kind(k), target(std::move(t)) {}
};

// The forms a takeout may come in: tar in three dialects, and zip (its
// entries deflated). GNU tar writes names over 100 bytes as long-name
// records, pax as extended headers; ustar splits them into prefix and name.
enum class ArchiveFormat { kGnuTar, kPaxTar, kUstarTar, kZip };

// Writes `entries` as an archive, gzipped when `gzip` (tar only), with
// libarchive's writer; fails the running test on error.
void WriteArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, ArchiveFormat format,
                  bool gzip);

}  // namespace zc::testutil
