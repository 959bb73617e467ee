#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/files.h"
#include "util/stream.h"

// Reading an archive of the zip family one entry at a time, for archives of
// hundreds of thousands of entries: the directory is walked as it stands in
// the file and nothing is kept per entry, so memory stays the same whatever
// the count. An archive whose directory is missing (a copy cut short) is
// read from the headers its entries carry themselves, as far as they go.
namespace zc::olmdrop {

// One entry as the directory (or, in a damaged archive, the entry's own
// header) lists it.
struct ZipEntry {
  std::string Name;  // as stored, never used as a path
  uint64_t HeaderOffset = 0;
  uint64_t CompSize = 0;
  uint64_t Size = 0;
  uint32_t CRC = 0;
  uint16_t Method = 0;
  uint16_t Flags = 0;
  // Sizes and checksum follow the data rather than lead it (only known
  // once the data is read): met in a damaged archive only.
  bool SizesAfter = false;
};

// What bounds the reading of one archive.
struct ZipBounds {
  // The inflated bytes of all entries read stay below this multiple of
  // the archive's size, or Floor, whichever is larger.
  uint64_t Factor = 100;
  uint64_t Floor = 64 << 20;
};

class ZipReader {
 public:
  // Opens the archive at `path`. Errors: "open <path>: <cause>" and other
  // read errors; "<path> is not a zip archive" when it has neither a
  // directory nor an entry at its start.
  static ErrorOr<std::unique_ptr<ZipReader>> Open(const std::string& path, const ZipBounds& bounds = {});

  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  // Empty when the archive has a directory; else what is wrong with it:
  // its entries are then read from their own headers.
  const std::string& Damage() const { return damage_; }

  // The next entry, in directory order (file order when damaged); false at
  // the end. A damaged archive ends at the first entry that cannot be
  // passed over. Errors: "damaged directory at offset <n>".
  ErrorOr<bool> Next(ZipEntry* e);

  // The inflated data of `e`, the entry Next gave last. Errors:
  // "encrypted entries are not read", "compression method <n> is not
  // read", "its data lies inside another entry's, read already", "no entry
  // header at offset <n>"; reading fails with "CRC error", "cut short",
  // "damaged compressed data", or "the archive inflates to more than <n>
  // times its size; reading stopped" once the bound is spent (Spent()).
  ErrorOr<std::unique_ptr<util::ByteSource>> OpenEntry(const ZipEntry& e);

  // Whether the bound on inflated bytes has stopped reading.
  bool Spent() const { return spent_; }
  // What is said when it has: "the archive inflates to more than <n>
  // times its size; reading stopped".
  std::string SpentText() const;

  class Source;

 private:
  ZipReader() = default;
  ErrorOr<void> findDirectory();
  ErrorOr<bool> nextListed(ZipEntry* e);
  ErrorOr<bool> nextScanned(ZipEntry* e);
  ErrorOr<std::string_view> peek(uint64_t at, size_t n);
  ErrorOr<size_t> readAt(uint64_t at, char* buf, size_t n);
  bool covered(uint64_t from, uint64_t to) const;
  void cover(uint64_t from, uint64_t to);

  util::Fd fd_;
  uint64_t size_ = 0;
  uint64_t budget_ = 0;
  uint64_t factor_ = 0;
  uint64_t inflated_ = 0;
  bool spent_ = false;
  std::string damage_;
  // The directory walk.
  uint64_t dir_at_ = 0;
  uint64_t dir_end_ = 0;
  std::vector<char> buf_;
  uint64_t buf_at_ = 0;
  size_t buf_len_ = 0;
  // The walk of a damaged archive: where the next entry header stands,
  // once known; the entry before it when its end is found only by reading
  // its data.
  uint64_t scan_at_ = 0;
  bool scan_known_ = true;
  bool scan_over_ = false;
  ZipEntry scan_prev_;
  // The spans of the file whose entries were read, merged; entries listed
  // in file order since the last read fill the gap between their reads.
  std::vector<std::pair<uint64_t, uint64_t>> covered_;
  uint64_t last_listed_ = 0;
  bool in_order_ = true;
};

}  // namespace zc::olmdrop
