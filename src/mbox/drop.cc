#include "mbox/drop.h"

#include <zip.h>

#include <memory>
#include <string>
#include <utility>

#include "mbox/compressed.h"
#include "mbox/tar.h"
#include "util/meter.h"
#include "util/sha256.h"
#include "util/text.h"

namespace zc::mbox {
namespace {

std::string zipErrorText(int code) {
  zip_error_t er;
  zip_error_init_with_code(&er, code);
  std::string text = zip_error_strerror(&er);
  zip_error_fini(&er);
  return text;
}

struct ZipDiscard {
  void operator()(zip_t* za) const noexcept { zip_discard(za); }
};
struct ZipFileClose {
  void operator()(zip_file_t* zf) const noexcept { zip_fclose(zf); }
};

// One entry of an open archive, decompressed as it is read. A damaged entry
// (checksum mismatch, cut deflate data) delivers what it can, then an error.
// What it reads is counted for progress reports as the share of the
// archive's bytes it stands for (compressed size over size).
class ZipEntrySource final : public util::ByteSource {
 public:
  ZipEntrySource(std::shared_ptr<zip_t> za, zip_file_t* zf, zip_uint64_t index)
      : za_(std::move(za)), zf_(zf) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        (st.valid & ZIP_STAT_COMP_SIZE) && st.size > 0) {
      ratio_ = static_cast<double>(st.comp_size) / static_cast<double>(st.size);
    }
  }

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(zf_.get(), buf, n);
    if (got < 0) return Err(zip_error_strerror(zip_file_get_error(zf_.get())));
    read_ += static_cast<uint64_t>(got);
    const auto share = static_cast<uint64_t>(static_cast<double>(read_) * ratio_);
    if (share > counted_) {
      util::CountInputBytes(share - counted_);
      counted_ = share;
    }
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<zip_t> za_;  // kept alive while the entry is read
  std::unique_ptr<zip_file_t, ZipFileClose> zf_;
  double ratio_ = 0;
  uint64_t read_ = 0;
  uint64_t counted_ = 0;
};

}  // namespace

std::string Drop::RawRef(std::string_view name, int64_t offset) const {
  std::string ref = ContainerHash;
  ref += '#';
  if (!name.empty()) {
    // An archive may name its entries in any bytes (a CP437 zip name, a
    // Latin-1 tar name); the stored reference is text like every other.
    ref.append(util::IsValidUTF8(name) ? std::string(name) : util::ValidUTF8(name));
    ref += '#';
  }
  ref += std::to_string(offset);
  return ref;
}

ErrorOr<Drop> OneStreamDrop(const std::string& path,
                            std::function<ErrorOr<std::unique_ptr<util::ByteSource>>()> open) {
  std::optional<util::FileStamp> stamp = util::StampOf(path);
  auto hash = util::HashFile(path);
  if (!hash) return Fail(hash.error());
  Drop d;
  d.Path = path;
  d.Stamp = stamp;
  d.ContainerHash = std::move(*hash);
  d.Streams.push_back(Stream{"", std::move(open)});
  return d;
}

ErrorOr<Drop> OpenMboxFile(const std::string& path) {
  return OneStreamDrop(path, [path]() { return util::OpenFileSource(path); });
}

ErrorOr<Drop> OpenZipDrop(const std::string& path, std::string_view what,
                          const std::function<bool(std::string_view)>& qualifies) {
  auto hash = util::HashFile(path);
  if (!hash) return Fail(hash.error());
  Drop d;
  d.Path = path;
  d.ContainerHash = std::move(*hash);

  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) {
    // Named as an archive but not one (or cut before its directory): say so of the file.
    if (code == ZIP_ER_NOZIP) return Err(path + " is not a zip archive");
    return Wrap("open " + std::string(what), Error(zipErrorText(code)));
  }
  std::shared_ptr<zip_t> za(raw, ZipDiscard{});

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // Names as stored: converting from CP437 would change the provenance
    // reference of every message in the entry.
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr || !qualifies(name)) continue;
    auto index = static_cast<zip_uint64_t>(i);
    d.Streams.push_back(Stream{name, [za, index]() -> ErrorOr<std::unique_ptr<util::ByteSource>> {
                                 zip_file_t* zf = zip_fopen_index(za.get(), index, 0);
                                 if (zf == nullptr) return Err(zip_error_strerror(zip_get_error(za.get())));
                                 return std::unique_ptr<util::ByteSource>(new ZipEntrySource(za, zf, index));
                               }});
  }
  return d;
}

ErrorOr<Drop> OpenDrop(const std::string& path) {
  if (isTarPath(path)) return openTarDrop(path);
  if (isCompressedPath(path)) return openCompressedDrop(path);
  if (!util::HasSuffix(util::ASCIILower(path), ".zip")) return OpenMboxFile(path);
  auto d = OpenZipDrop(path, "takeout zip", isMboxEntry);
  if (!d) return d;
  if (d->Streams.empty()) return Err("no .mbox entries inside " + path);
  return d;
}

}  // namespace zc::mbox
