#include "mbox/compressed.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mbox/archive.h"
#include "mbox/tar.h"
#include "util/files.h"
#include "util/stream.h"
#include "util/text.h"

namespace zc::mbox {
namespace {

constexpr size_t kBlock = 1 << 20;

// The decompressed bytes of the file: the "raw" format is one entry that
// is the whole of what the filters give. Damage found when the stream is
// opened is given by the first read, as damage further on is, so the mbox
// route notes it the same way.
class CompressedSource final : public util::ByteSource {
 public:
  CompressedSource(ArchivePtr a, std::string path, std::optional<std::string> failure)
      : a_(std::move(a)), path_(std::move(path)), failure_(std::move(failure)) {}

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (failure_) return Err("read " + path_ + ": " + *failure_);
    if (a_ == nullptr) return 0;
    const la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) {
      failure_ = archiveErrorText(a_.get());
      return Err("read " + path_ + ": " + *failure_);
    }
    return static_cast<size_t>(got);
  }

 private:
  ArchivePtr a_;  // null for an empty file
  std::string path_;
  std::optional<std::string> failure_;
};

ErrorOr<std::unique_ptr<util::ByteSource>> openDecompressed(const std::string& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return Err("out of memory");
  archive_read_support_filter_all(a.get());
  archive_read_support_format_raw(a.get());
  std::optional<std::string> failure;
  // An empty file holds no stream at all, and no mail: nothing is wrong.
  if (const util::FileInfo info = util::InfoOf(path); info.IsRegular() && info.Size == 0) {
    a.reset();
  } else if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK) {
    failure = archiveErrorText(a.get());
  } else {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      a.reset();
    } else if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      failure = archiveErrorText(a.get());
    }
  }
  return std::unique_ptr<util::ByteSource>(new CompressedSource(std::move(a), path, std::move(failure)));
}

}  // namespace

bool isCompressedPath(std::string_view path) {
  if (isTarPath(path)) return false;
  const std::string lower = util::ASCIILower(path);
  for (std::string_view ext : {".gz", ".bz2", ".xz", ".zst"}) {
    if (util::HasSuffix(lower, ext)) return true;
  }
  return false;
}

ErrorOr<Drop> openCompressedDrop(const std::string& path) {
  return OneStreamDrop(path, [path]() { return openDecompressed(path); });
}

}  // namespace zc::mbox
