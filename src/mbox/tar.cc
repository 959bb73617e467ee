#include "mbox/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/sha256.h"
#include "util/stream.h"
#include "util/text.h"

namespace zc::mbox {
namespace {

// The archive is read in large blocks, as the hash reads a plain file.
constexpr size_t kBlock = 1 << 20;

struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archiveErrorText(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown archive error";
}

// A reader of what a takeout can be, and nothing more: tar in its dialects
// (ustar, pax, GNU long names), gzipped or not.
ArchivePtr newReader() {
  ArchivePtr a(archive_read_new());
  if (a) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

// Next header, or nullopt at the end; a header that cannot be read is an
// error. A warning (a name that does not fit the locale, say) is read on:
// the name is taken as stored.
ErrorOr<std::optional<archive_entry*>> nextHeader(archive* a) {
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a, &e);
  if (r == ARCHIVE_EOF) return std::optional<archive_entry*>();
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Err(archiveErrorText(a));
  return std::optional<archive_entry*>(e);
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

// Hands the file to the archive reader block by block, hashing each block
// on its way, so listing the entries costs no extra pass over the file.
class HashingFeed {
 public:
  explicit HashingFeed(std::unique_ptr<util::ByteSource> file)
      : file_(std::move(file)), buf_(new char[kBlock]) {}

  static la_ssize_t Read(archive* a, void* self, const void** out) {
    auto* f = static_cast<HashingFeed*>(self);
    auto got = f->file_->Read(f->buf_.get(), kBlock);
    if (!got) {
      f->read_err_ = got.error();
      archive_set_error(a, EIO, "%s", got.error().Message().c_str());
      return -1;
    }
    f->hash_.Update(f->buf_.get(), *got);
    *out = f->buf_.get();
    return static_cast<la_ssize_t>(*got);
  }

  // Hashes what the archive reader left unread (the padding after the end
  // of the archive, or everything after damage) and returns the digest.
  ErrorOr<std::string> Finish() {
    if (read_err_) return Fail(*read_err_);
    for (;;) {
      auto got = file_->Read(buf_.get(), kBlock);
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      hash_.Update(buf_.get(), *got);
    }
    return hash_.HexDigest();
  }

  // The file's own read error, which outranks what the archive reader
  // made of it.
  const std::optional<Error>& ReadErr() const { return read_err_; }

 private:
  std::unique_ptr<util::ByteSource> file_;
  std::unique_ptr<char[]> buf_;
  util::Sha256 hash_;
  std::optional<Error> read_err_;
};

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
  void Park(ArchivePtr a, int64_t next) {
    std::lock_guard lock(mu_);
    idle_ = std::move(a);
    idle_next_ = next;
  }

 private:
  std::string path_;
  std::mutex mu_;
  ArchivePtr idle_;
  int64_t idle_next_ = 0;
};

// One entry's data, decompressed as it is read.
class TarEntrySource final : public util::ByteSource {
 public:
  TarEntrySource(std::shared_ptr<TarArchive> owner, ArchivePtr a, int64_t next)
      : owner_(std::move(owner)), a_(std::move(a)), next_(next) {}
  ~TarEntrySource() override {
    if (!failed_) owner_->Park(std::move(a_), next_);
  }
  TarEntrySource(const TarEntrySource&) = delete;
  TarEntrySource& operator=(const TarEntrySource&) = delete;

  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (failed_) return Err("archive already failed");
    la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) {
      failed_ = true;
      return Err(archiveErrorText(a_.get()));
    }
    return static_cast<size_t>(got);
  }

 private:
  std::shared_ptr<TarArchive> owner_;
  ArchivePtr a_;
  int64_t next_;
  bool failed_ = false;
};

ErrorOr<std::unique_ptr<util::ByteSource>> TarArchive::OpenEntry(int64_t index, const std::string& name) {
  ArchivePtr a;
  int64_t next = 0;
  {
    std::lock_guard lock(mu_);
    if (idle_ && idle_next_ <= index) {
      a = std::move(idle_);
      next = idle_next_;
    }
  }
  if (!a) {
    a = newReader();
    if (!a) return Err("out of memory");
    if (archive_read_open_filename(a.get(), path_.c_str(), kBlock) != ARCHIVE_OK) {
      return Err(archiveErrorText(a.get()));
    }
  }
  for (;; ++next) {
    auto e = nextHeader(a.get());
    if (!e) return Fail(e.error());
    if (!*e) return Err("archive changed since it was listed");
    if (next < index) continue;
    // The file could have been replaced between the two passes.
    const char* found = archive_entry_pathname(**e);
    if (found == nullptr || name != found) return Err("archive changed since it was listed");
    return std::unique_ptr<util::ByteSource>(new TarEntrySource(shared_from_this(), std::move(a), next + 1));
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
  HashingFeed feed(std::move(*file));

  ArchivePtr a = newReader();
  if (!a) return Err("open takeout archive: out of memory");
  if (archive_read_open(a.get(), &feed, nullptr, &HashingFeed::Read, nullptr) != ARCHIVE_OK) {
    if (feed.ReadErr()) return Fail(*feed.ReadErr());
    return Wrap("open takeout archive", Error(archiveErrorText(a.get())));
  }

  Drop d;
  d.Path = path;
  auto tar = std::make_shared<TarArchive>(path);
  // Where the listing broke off, and why.
  std::string damaged_at, damage;
  for (int64_t index = 0;; ++index) {
    auto e = nextHeader(a.get());
    if (!e) {
      damaged_at = path;
      damage = e.error().Message();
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
      damaged_at = name;
      damage = r.error().Message();
      break;
    }
  }
  if (feed.ReadErr()) return Fail(*feed.ReadErr());
  a.reset();

  auto hash = feed.Finish();
  if (!hash) return Fail(hash.error());
  d.ContainerHash = std::move(*hash);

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
