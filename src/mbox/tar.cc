#include "mbox/tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mbox/archive.h"
#include "util/sha256.h"
#include "util/stream.h"
#include "util/text.h"

namespace zc::mbox {
namespace {

// The archive is read in large blocks, as the hash reads a plain file.
constexpr size_t kBlock = 1 << 20;

// A reader of what a takeout can be, and nothing more: tar in its dialects
// (ustar, pax, GNU long names). Gzip is undone by the Feed below. Archives
// written one after the other into one file (`cat a.tgz b.tgz`) are read
// whole rather than up to the first one's end mark.
ArchivePtr newReader() {
  ArchivePtr a(archive_read_new());
  if (a) {
    archive_read_support_filter_none(a.get());
    archive_read_support_format_tar(a.get());
    (void)archive_read_set_options(a.get(), "tar:read_concatenated_archives");
  }
  return a;
}

// Hands a file to an archive reader block by block: gzip members are
// inflated here, anything else passes through. libarchive's own gzip
// filter throws away what it had inflated when the input ends early (a
// .tgz missing only its last byte would yield nothing); here every byte
// inflated before the damage reaches the reader, then the error. When
// `hash` is given, every byte of the file is hashed on its way.
class Feed {
 public:
  Feed(std::unique_ptr<util::ByteSource> file, util::Sha256* hash)
      : file_(std::move(file)), hash_(hash), in_(new char[kBlock]), out_(new char[kBlock]) {}
  ~Feed() {
    if (inflating_) inflateEnd(&zs_);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  static la_ssize_t Read(archive* a, void* self, const void** out) {
    auto* f = static_cast<Feed*>(self);
    auto got = f->next(out);
    if (!got) {
      archive_set_error(a, EIO, "%s", got.error().Message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(*got);
  }

  // Hashes what the archive reader left unread (the padding after the end
  // of the archive, or everything after damage) and returns the digest.
  ErrorOr<std::string> Finish() {
    if (read_err_) return Fail(*read_err_);
    while (!raw_eof_) {
      if (auto r = fill(); !r) return Fail(r.error());
      zs_.avail_in = 0;
    }
    return hash_->HexDigest();
  }

  // The file's own read error, which outranks what the archive reader
  // made of it.
  const std::optional<Error>& ReadErr() const { return read_err_; }

 private:
  // Reads the next raw block into in_ (nothing at the end of the file).
  ErrorOr<void> fill() {
    auto got = file_->Read(in_.get(), kBlock);
    if (!got) {
      read_err_ = got.error();
      return Fail(got.error());
    }
    if (*got == 0) raw_eof_ = true;
    if (hash_ != nullptr) hash_->Update(in_.get(), *got);
    zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
    zs_.avail_in = static_cast<uInt>(*got);
    return {};
  }

  ErrorOr<size_t> next(const void** out) {
    if (failed_) return Fail(*failed_);
    if (!started_) {
      started_ = true;
      if (auto r = fill(); !r) return Fail(r.error());
      gzip_ = zs_.avail_in >= 2 && static_cast<unsigned char>(in_[0]) == 0x1f &&
              static_cast<unsigned char>(in_[1]) == 0x8b;
      if (gzip_) {
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Err("out of memory");
        inflating_ = true;
      }
    }
    if (!gzip_) {
      if (zs_.avail_in == 0 && !raw_eof_) {
        if (auto r = fill(); !r) return Fail(r.error());
      }
      *out = zs_.next_in;
      const size_t n = zs_.avail_in;
      zs_.avail_in = 0;
      return n;
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out_.get());
    zs_.avail_out = static_cast<uInt>(kBlock);
    *out = out_.get();
    for (;;) {
      if (zs_.avail_in == 0 && !raw_eof_) {
        if (auto r = fill(); !r) return Fail(r.error());
      }
      if (member_done_) {
        // Another member follows (a concatenated archive); anything else
        // after a finished member is padding and ends the data.
        if (zs_.avail_in == 0 || *zs_.next_in != 0x1f) return produced();
        inflateReset(&zs_);
        member_done_ = false;
      }
      if (zs_.avail_in == 0) {
        // The file ended inside a member: hand over what was inflated.
        if (produced() > 0) return produced();
        failed_ = Error("truncated gzip input");
        return Fail(*failed_);
      }
      const int r = inflate(&zs_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        member_done_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        failed_ = Error("gzip decompression failed");
        if (produced() > 0) return produced();
        return Fail(*failed_);
      }
      if (zs_.avail_out == 0) return produced();
    }
  }

  size_t produced() const { return kBlock - zs_.avail_out; }

  std::unique_ptr<util::ByteSource> file_;
  util::Sha256* hash_;
  std::unique_ptr<char[]> in_, out_;
  z_stream zs_{};
  bool started_ = false, gzip_ = false, inflating_ = false, member_done_ = false, raw_eof_ = false;
  std::optional<Error> read_err_;
  std::optional<Error> failed_;
};

// An archive reader together with the feed it reads from.
struct Reader {
  std::unique_ptr<Feed> feed;
  ArchivePtr a;  // freed before the feed
};

// Opens a reader over `file`; `hash`, when given, receives every byte. A
// read error of the file comes back unchanged; an archive the reader
// cannot take sets `*not_archive`.
ErrorOr<Reader> openReader(std::unique_ptr<util::ByteSource> file, util::Sha256* hash, bool* not_archive) {
  Reader r;
  r.feed = std::make_unique<Feed>(std::move(file), hash);
  r.a = newReader();
  if (!r.a) return Err("out of memory");
  if (archive_read_open(r.a.get(), r.feed.get(), nullptr, &Feed::Read, nullptr) != ARCHIVE_OK) {
    if (r.feed->ReadErr()) return Fail(*r.feed->ReadErr());
    *not_archive = true;
    return Err(archiveErrorText(r.a.get()));
  }
  return r;
}

// Next header, or nullopt at the end; a header that cannot be read is an
// error. A warning (a name that does not fit the locale, say) is read on:
// the name is taken as stored. A damaged header is passed over: the reader
// looks for the next one further on, and `*damage` (when given and still
// empty) receives the first such damage.
ErrorOr<std::optional<archive_entry*>> nextHeader(archive* a, std::string* damage = nullptr) {
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return std::optional<archive_entry*>();
    if (r == ARCHIVE_RETRY) {
      if (damage != nullptr && damage->empty()) *damage = archiveErrorText(a);
      continue;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Err(archiveErrorText(a));
    return std::optional<archive_entry*>(e);
  }
}

// Reads through the current entry's data without copying it.
ErrorOr<void> passData(archive* a) {
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Err(archiveErrorText(a));
  }
}

// True for an entry that holds an mbox. Hard links carry no data of their
// own; folders, symbolic links and devices are passed over.
bool holdsMbox(archive_entry* e) {
  if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) return false;
  const char* name = archive_entry_pathname(e);
  return name != nullptr && isMboxEntry(name);
}

class TarEntrySource;

// The readers of one archive. A reader whose entry was read without error
// is kept where it stopped and serves the next entry further on, so the
// streams of a drop, opened in order, read the archive once. Opening an
// entry already passed starts a fresh reader from the front.
class TarArchive : public std::enable_shared_from_this<TarArchive> {
 public:
  explicit TarArchive(std::string path) : path_(std::move(path)) {}

  // Opens the entry with header number `index`, which the listing found
  // under `name`.
  ErrorOr<std::unique_ptr<util::ByteSource>> OpenEntry(int64_t index, const std::string& name);

  // Takes back a reader whose next header is number `next`.
  void Park(Reader r, int64_t next) {
    std::lock_guard lock(mu_);
    idle_ = std::move(r);
    idle_next_ = next;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::optional<Reader> idle_;
  int64_t idle_next_ = 0;
};

// One entry's data, decompressed as it is read. It is taken block by block
// as the archive reader holds it: copying into the caller's buffer in one
// call would lose the blocks already copied when a later one fails.
class TarEntrySource final : public util::ByteSource {
 public:
  TarEntrySource(std::shared_ptr<TarArchive> owner, Reader r, int64_t next)
      : owner_(std::move(owner)), r_(std::move(r)), next_(next) {}
  ~TarEntrySource() override {
    if (!failed_) owner_->Park(std::move(r_), next_);
  }
  TarEntrySource(const TarEntrySource&) = delete;
  TarEntrySource& operator=(const TarEntrySource&) = delete;

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Err("archive already failed");
    while (left_ == 0 && zeros_ == 0) {
      if (done_) return 0;
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(r_.a.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) {
        done_ = true;
        return 0;
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        failed_ = true;
        return Err(archiveErrorText(r_.a.get()));
      }
      // A sparse entry leaves holes between blocks; they read as zeros.
      if (offset > pos_) zeros_ = static_cast<size_t>(offset - pos_);
      block_ = static_cast<const char*>(block);
      left_ = size;
      pos_ = offset + static_cast<la_int64_t>(size);
    }
    if (zeros_ > 0) {
      const size_t k = std::min(n, zeros_);
      std::memset(buf, 0, k);
      zeros_ -= k;
      return k;
    }
    const size_t k = std::min(n, left_);
    std::memcpy(buf, block_, k);
    block_ += k;
    left_ -= k;
    return k;
  }

 private:
  std::shared_ptr<TarArchive> owner_;
  Reader r_;
  int64_t next_;
  const char* block_ = nullptr;
  size_t left_ = 0;
  size_t zeros_ = 0;
  la_int64_t pos_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

ErrorOr<std::unique_ptr<util::ByteSource>> TarArchive::OpenEntry(int64_t index, const std::string& name) {
  std::optional<Reader> rd;
  int64_t next = 0;
  {
    std::lock_guard lock(mu_);
    if (idle_ && idle_next_ <= index) {
      rd = std::move(idle_);
      idle_.reset();
      next = idle_next_;
    }
  }
  if (!rd) {
    auto file = util::OpenFileSource(path_);
    if (!file) return Fail(file.error());
    bool not_archive = false;
    auto opened = openReader(std::move(*file), nullptr, &not_archive);
    if (!opened) return Fail(opened.error());
    rd = std::move(*opened);
  }
  archive* a = rd->a.get();
  for (;; ++next) {
    auto e = nextHeader(a);
    if (!e) return Fail(e.error());
    if (!*e) return Err("archive changed since it was listed");
    if (next < index) continue;
    // The file could have been replaced between the two passes.
    const char* found = archive_entry_pathname(**e);
    if (found == nullptr || name != found) return Err("archive changed since it was listed");
    return std::unique_ptr<util::ByteSource>(
        new TarEntrySource(shared_from_this(), std::move(*rd), next + 1));
  }
}

}  // namespace

bool isMboxEntry(std::string_view name) {
  return name.size() >= 5 && util::ASCIILower(name.substr(name.size() - 5)) == ".mbox";
}

bool isTarPath(std::string_view path) {
  const std::string lower = util::ASCIILower(path);
  return util::HasSuffix(lower, ".tgz") || util::HasSuffix(lower, ".tar.gz") ||
         util::HasSuffix(lower, ".tar");
}

ErrorOr<Drop> openTarDrop(const std::string& path) {
  auto file = util::OpenFileSource(path);
  if (!file) return Fail(file.error());
  util::Sha256 hash;
  bool not_archive = false;
  auto opened = openReader(std::move(*file), &hash, &not_archive);
  if (!opened) {
    if (not_archive) return Wrap("open takeout archive", opened.error());
    return Fail(opened.error());
  }
  Feed& feed = *opened->feed;
  ArchivePtr a = std::move(opened->a);

  Drop d;
  d.Path = path;
  auto tar = std::make_shared<TarArchive>(path);
  // Where the listing broke off or first met damage, and why.
  std::string damaged_at, damage;
  // The last entry read whole, to place damage in a header.
  std::string last_name;
  for (int64_t index = 0;; ++index) {
    std::string skipped;
    auto e = nextHeader(a.get(), &skipped);
    // Damage in a header: the entry has no name yet, so the damage is
    // placed after the last entry read whole.
    const std::string where = last_name.empty() ? "" : " (after " + last_name + ")";
    if (!skipped.empty() && damage.empty()) {
      damaged_at = path;
      damage = skipped + where;
    }
    if (!e) {
      if (damage.empty()) {
        damaged_at = path;
        damage = e.error().Message() + where;
      }
      break;
    }
    if (!*e) break;
    const char* stored = archive_entry_pathname(**e);
    const std::string name = stored != nullptr ? stored : "";
    if (holdsMbox(**e)) {
      d.Streams.push_back(Stream{name, [tar, index, name]() { return tar->OpenEntry(index, name); }});
    }
    // Reading through the data is what finds a cut or a damaged entry, and
    // it names the damage as reading the stream later will.
    if (auto r = passData(a.get()); !r) {
      if (damage.empty()) {
        damaged_at = name;
        damage = r.error().Message();
      }
      break;
    }
    last_name = name;
  }
  if (feed.ReadErr()) return Fail(*feed.ReadErr());
  a.reset();

  auto digest = feed.Finish();
  if (!digest) return Fail(digest.error());
  d.ContainerHash = std::move(*digest);

  if (d.Streams.empty()) {
    // Damage before any mail: say what broke rather than that no mail was
    // found.
    if (!damage.empty()) return Wrap("open takeout archive", Error(damage));
    return Err("no .mbox entries inside " + path);
  }
  if (!damage.empty()) d.Note = "read " + damaged_at + ": " + damage;
  return d;
}

}  // namespace zc::mbox
