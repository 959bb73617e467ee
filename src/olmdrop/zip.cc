/*
 * Reads a zip archive by file position and hands out its entries one at a time, with each entry's
 * data as a stream that inflates as it is read. Open looks for the directory and so settles which
 * of two walks Next takes: along the directory, or from one entry header to the next when the
 * directory cannot be used. OpenEntry turns a listed entry into a Source, which reads through its
 * reader and adds to the reader's count of inflated bytes, so the reader must outlive its sources.
 * In the header walk an entry's end may be known only once its data is read; the Source reports it
 * back, and Next reads the data itself if the caller did not.
 */
#include "olmdrop/zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "util/meter.h"

namespace zc::olmdrop {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDirSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kAll32 = 0xFFFFFFFF;
constexpr size_t kLocalBytes = 30;
constexpr size_t kDirBytes = 46;
constexpr size_t kEndBytes = 22;
constexpr size_t kPiece = 64 << 10;

// Little-endian, with no bounds check: the caller makes sure the bytes are there. The cast to
// uint8_t comes first because a signed char of 0x80 or more would otherwise extend its sign over
// the other byte.
uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}
uint64_t u64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(u32(b, at)) | static_cast<uint64_t>(u32(b, at + 4)) << 32;
}

// The sizes and offset that do not fit 32 bits, from the zip64 extra field
// (each present only when its 32-bit field is all ones, in this order).
void readZip64(std::string_view extra, ZipEntry* e, bool size, bool comp, bool offset) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = u16(extra, at);
    const size_t len = u16(extra, at + 2);
    // A field that claims more bytes than are left ends the search, and the entry keeps its 32-bit
    // values.
    if (at + 4 + len > extra.size()) return;
    if (id == 0x0001) {
      size_t p = at + 4;
      // Takes the next 8 bytes of the field and steps on. When the field is too short the value
      // stays all ones.
      auto take = [&](uint64_t* v) {
        if (p + 8 > at + 4 + len) return;
        *v = u64(extra, p);
        p += 8;
      };
      // The order matters, since absent values leave no gap: if only Size and HeaderOffset are all
      // ones, Size is bytes 0 to 7 of the field and HeaderOffset bytes 8 to 15.
      if (size) take(&e->Size);
      if (comp) take(&e->CompSize);
      if (offset) take(&e->HeaderOffset);
      return;
    }
    at += 4 + len;
  }
}

std::string boundText(uint64_t factor) {
  return "the archive inflates to more than " + std::to_string(factor) + " times its size; reading stopped";
}

}  // namespace

// The data of one entry, inflated as it is read, with its checksum checked
// at its end.
class ZipReader::Source final : public util::ByteSource {
 public:
  Source(ZipReader* r, ZipEntry e, uint64_t data_at)
      : r_(r), e_(std::move(e)), data_at_(data_at), at_(data_at) {
    // When the size is not known beforehand, the rest of the file may be read as input, and
    // inflate decides where the data ends.
    left_ = e_.SizesAfter ? (r_->size_ > data_at ? r_->size_ - data_at : 0) : e_.CompSize;
    if (e_.Method == 8) {
      in_.reset(new char[kPiece]);
      // Negative window bits mean raw deflate data, without a zlib header or trailer. A failure
      // here is told by the first Read, as a constructor returns no error.
      z_inited_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
  }
  ~Source() override {
    if (z_inited_) inflateEnd(&z_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Returns at least one byte, or 0 at the end of the data. The checksum is checked only by the
  // call that would return 0, so a caller must read up to that 0 before it relies on the bytes.
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // An error is kept and given again on each later call. It is tested before done_, since finish
    // sets done_ even when its checks then fail.
    if (failed_) return Fail(*failed_);
    if (done_ || n == 0) return size_t{0};
    // The bound is shared by the whole archive: once one source has spent it, the others stop here
    // too.
    if (r_->spent_) return fail(boundText(r_->factor_));
    size_t got = 0;
    if (e_.Method == 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
      if (want == 0) return finish();
      auto g = r_->readAt(at_, buf, want);
      if (!g) return fail(g.error().Message());
      if (*g == 0) return fail("cut short");
      util::CountInputBytes(*g);
      at_ += *g;
      left_ -= *g;
      got = *g;
    } else {
      if (!z_inited_) return fail("out of memory");
      if (ended_) return finish();
      // One round of inflate may take input and yield nothing. Returning 0 then would look like
      // the end of the data, so the loop goes on until there is output or the stream ends.
      while (got == 0) {
        if (z_.avail_in == 0) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, left_));
          if (want == 0) return fail("cut short");
          auto g = r_->readAt(at_, in_.get(), want);
          if (!g) return fail(g.error().Message());
          if (*g == 0) return fail("cut short");
          util::CountInputBytes(*g);
          at_ += *g;
          left_ -= *g;
          z_.next_in = reinterpret_cast<Bytef*>(in_.get());
          z_.avail_in = static_cast<uInt>(*g);
        }
        z_.next_out = reinterpret_cast<Bytef*>(buf);
        z_.avail_out = static_cast<uInt>(std::min<size_t>(n, kAll32));
        const int rc = inflate(&z_, Z_NO_FLUSH);
        got = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
        if (rc == Z_STREAM_END) {
          ended_ = true;
          break;
        }
        // Z_BUF_ERROR with no input left only means that more is needed, and the next round
        // refills the buffer. Any other code but Z_OK is damage.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) return fail("damaged compressed data");
      }
    }
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got));
    out_ += got;
    r_->inflated_ += got;
    // Reaching the budget exactly is allowed. The piece that crosses it is not delivered: the call
    // fails although buf has been written.
    if (r_->inflated_ > r_->budget_) {
      r_->spent_ = true;
      return fail(boundText(r_->factor_));
    }
    if (got == 0 && ended_) return finish();
    return got;
  }

 private:
  ErrorOr<size_t> fail(std::string why) {
    failed_ = Error(std::move(why));
    return Fail(*failed_);
  }

  // The end of the data: the checksum and size are checked, and in a
  // damaged archive the walk learns where the next entry stands.
  ErrorOr<size_t> finish() {
    done_ = true;
    uint32_t want_crc = e_.CRC;
    uint64_t want_size = e_.Size;
    if (e_.SizesAfter) {
      // at_ runs ahead of inflate by the input not yet used. If data starts at 100, one piece of
      // 65536 bytes was read and 536 of them are unused, the data ends at 65636 - 536 = 65100 and
      // comp is 65000.
      const uint64_t end = at_ - z_.avail_in;
      const uint64_t comp = end - data_at_;
      char d[28];
      auto g = r_->readAt(end, d, sizeof d);
      if (!g) return fail(g.error().Message());
      std::string_view v(d, *g);
      size_t at = 0;
      // The signature before the checksum is optional, so the fields start at 4 or at 0.
      if (v.size() >= 4 && u32(v, 0) == kDescriptorSig) at = 4;
      if (v.size() < at + 12) return fail("cut short");
      want_crc = u32(v, at);
      size_t len = at + 12;
      // If the two 32-bit sizes do not match what was read, the record is taken to hold 64-bit
      // sizes. With a signature it is then 24 bytes long instead of 16, which moves the start of
      // the next entry.
      if (u32(v, at + 4) != static_cast<uint32_t>(comp) || u32(v, at + 8) != static_cast<uint32_t>(out_)) {
        if (v.size() < at + 20) return fail("cut short");
        len = at + 20;  // zip64 sizes
      }
      want_size = out_;
      // Only the entry the walk waits for may set its position, and only once, so reading an entry
      // again later does not send the walk back. This precedes the checksum test, so a caller told
      // "CRC error" can still go on to the next entry.
      if (r_->scan_prev_.HeaderOffset == e_.HeaderOffset && !r_->scan_known_) {
        r_->scan_at_ = end + len;
        r_->scan_known_ = true;
      }
    }
    if (crc_ != want_crc) return fail("CRC error");
    if (out_ != want_size) return fail("wrong size");
    return size_t{0};
  }

  ZipReader* r_;
  ZipEntry e_;
  uint64_t data_at_;
  // Where the next read from the file starts; for deflated data this is past what inflate has
  // used.
  uint64_t at_;
  uint64_t left_ = 0;
  z_stream z_{};
  bool z_inited_ = false;
  std::unique_ptr<char[]> in_;
  bool ended_ = false;
  bool done_ = false;
  uint32_t crc_ = 0;
  uint64_t out_ = 0;
  std::optional<Error> failed_;
};

ZipReader::~ZipReader() = default;

std::string ZipReader::SpentText() const { return boundText(factor_); }

ErrorOr<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path, const ZipBounds& bounds) {
  auto fd = util::OpenForReading(path);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  std::unique_ptr<ZipReader> r(new ZipReader());
  r->fd_ = std::move(*fd);
  r->size_ = static_cast<uint64_t>(st.st_size);
  r->factor_ = bounds.Factor;
  // With the default bounds a 1 MiB archive may inflate to 100 MiB, while one of 100 KiB gets the
  // floor of 64 MiB, as 100 times its size is less.
  r->budget_ = std::max(bounds.Floor, r->size_ * bounds.Factor);
  if (auto found = r->findDirectory(); !found) return Fail(found.error());
  // The header walk starts at offset 0, so without a directory the file must begin with an entry
  // header.
  if (!r->damage_.empty()) {
    char head[4];
    auto g = r->readAt(0, head, sizeof head);
    if (!g) return Fail(g.error());
    if (*g < 4 || u32(std::string_view(head, 4), 0) != kLocalSig) return Err(path + " is not a zip archive");
  }
  return r;
}

// Reads until n bytes are there or the file ends, so a count below n means the end of the file and
// callers test for it. pread leaves the file offset alone, which lets the walk and open sources
// share one descriptor.
ErrorOr<size_t> ZipReader::readAt(uint64_t at, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_.get(), buf + done, n - done, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Gives a view into buf_, refilled from `at` when the range is not wholly inside it. The view is
// shorter than n only at the end of the file, and holds only until the next peek, which may
// replace the buffer.
ErrorOr<std::string_view> ZipReader::peek(uint64_t at, size_t n) {
  if (at < buf_at_ || at + n > buf_at_ + buf_len_) {
    buf_.resize(std::max(kPiece, n));
    auto got = readAt(at, buf_.data(), buf_.size());
    if (!got) return Fail(got.error());
    buf_at_ = at;
    buf_len_ = *got;
  }
  const size_t from = static_cast<size_t>(at - buf_at_);
  return std::string_view(buf_.data() + from, std::min(n, buf_len_ - from));
}

// Finding no usable directory is not an error: damage_ is set and the call succeeds, which sends
// Next to the header walk. Only failed reads are returned as errors.
ErrorOr<void> ZipReader::findDirectory() {
  // The end record sits in the last 22 bytes plus a comment of up to
  // 65,535 bytes; a zip64 locator stands just before it.
  const uint64_t tail = std::min<uint64_t>(size_, kEndBytes + 0xFFFF + 20);
  std::string t(static_cast<size_t>(tail), '\0');
  auto got = readAt(size_ - tail, t.data(), t.size());
  if (!got) return Fail(got.error());
  t.resize(*got);
  std::optional<size_t> end;
  // Searches backwards, so the match nearest the end of the file wins. The first index tried is
  // t.size() - 22, and a tail under 22 bytes is not searched. A signature whose comment would run
  // past the end is passed over.
  for (size_t i = t.size() >= kEndBytes ? t.size() - kEndBytes + 1 : 0; i-- > 0;) {
    if (u32(t, i) == kEndSig && i + kEndBytes + u16(t, i + 20) <= t.size()) {
      end = i;
      break;
    }
  }
  if (!end) {
    damage_ = "its directory is missing (the file is cut short or damaged)";
    return {};
  }
  const uint64_t end_at = size_ - t.size() + *end;
  uint64_t dir_size = u32(t, *end + 12);
  uint64_t dir_at = u32(t, *end + 16);
  if (*end >= 20 && u32(t, *end - 20) == kLocator64Sig) {
    const uint64_t at64 = u64(t, *end - 20 + 8);
    char rec[56];
    auto g = readAt(at64, rec, sizeof rec);
    if (!g) return Fail(g.error());
    const std::string_view v(rec, *g);
    // If the zip64 record is not where the locator points, the 32-bit values read above stay in
    // use.
    if (v.size() == sizeof rec && u32(v, 0) == kEnd64Sig) {
      dir_size = u64(v, 40);
      dir_at = u64(v, 48);
    }
  }
  // Written as a subtraction because dir_at + dir_size could wrap around with 64-bit values from
  // the file.
  if (dir_at > end_at || dir_size > end_at - dir_at) {
    damage_ = "its directory is damaged";
    return {};
  }
  // A directory of size 0 is an archive without entries: there is no record to check, and Next
  // returns false at once.
  if (dir_size > 0) {
    auto head = peek(dir_at, 4);
    if (!head) return Fail(head.error());
    if (head->size() < 4 || u32(*head, 0) != kDirSig) {
      damage_ = "its directory is damaged";
      return {};
    }
  }
  dir_at_ = dir_at;
  dir_end_ = dir_at + dir_size;
  return {};
}

ErrorOr<bool> ZipReader::Next(ZipEntry* e) { return damage_.empty() ? nextListed(e) : nextScanned(e); }

// dir_at_ moves only after a whole record was read, so after an error the next call meets the same
// record again.
ErrorOr<bool> ZipReader::nextListed(ZipEntry* e) {
  if (dir_at_ >= dir_end_) return false;
  const std::string damaged = "damaged directory at offset " + std::to_string(dir_at_);
  auto h = peek(dir_at_, kDirBytes);
  if (!h) return Fail(h.error());
  if (h->size() < kDirBytes || u32(*h, 0) != kDirSig) return Err(damaged);
  // The lengths are copied out before the second peek, which may refill the buffer under h. A
  // record with the longest name and extra field takes 46 + 65535 + 65535 bytes, more than one
  // piece, and peek grows the buffer for it.
  const size_t name_len = u16(*h, 28), extra_len = u16(*h, 30), comment_len = u16(*h, 32);
  auto full = peek(dir_at_, kDirBytes + name_len + extra_len);
  if (!full) return Fail(full.error());
  if (full->size() < kDirBytes + name_len + extra_len) return Err(damaged);
  const std::string_view v = *full;
  *e = ZipEntry{};
  e->Flags = u16(v, 8);
  e->Method = u16(v, 10);
  e->CRC = u32(v, 16);
  e->CompSize = u32(v, 20);
  e->Size = u32(v, 24);
  e->HeaderOffset = u32(v, 42);
  e->Name.assign(v.substr(kDirBytes, name_len));
  readZip64(v.substr(kDirBytes + name_len, extra_len), e, e->Size == kAll32, e->CompSize == kAll32,
            e->HeaderOffset == kAll32);
  dir_at_ += kDirBytes + name_len + extra_len + comment_len;
  if (e->HeaderOffset < last_listed_) in_order_ = false;
  last_listed_ = e->HeaderOffset;
  return true;
}

// Each way the walk can stop sets scan_over_ and returns false, so it ends quietly; only a failed
// read of a header is returned as an error.
ErrorOr<bool> ZipReader::nextScanned(ZipEntry* e) {
  if (scan_over_) return false;
  if (!scan_known_) {
    // The entry before ends where its data ends: read it through.
    auto src = OpenEntry(scan_prev_);
    if (!src) {
      scan_over_ = true;
      return false;
    }
    std::unique_ptr<char[]> sink(new char[kPiece]);
    for (;;) {
      // The bytes are thrown away but still count towards the inflation budget. Reaching the end
      // makes the source set scan_at_ and scan_known_.
      auto got = (*src)->Read(sink.get(), kPiece);
      if (!got) {
        scan_over_ = true;
        return false;
      }
      if (*got == 0) break;
    }
    if (!scan_known_) {
      scan_over_ = true;
      return false;
    }
  }
  char head[kLocalBytes];
  auto got = readAt(scan_at_, head, sizeof head);
  if (!got) return Fail(got.error());
  const std::string_view h(head, *got);
  if (h.size() < kLocalBytes || u32(h, 0) != kLocalSig) {
    scan_over_ = true;
    return false;
  }
  const size_t name_len = u16(h, 26), extra_len = u16(h, 28);
  std::string rest(name_len + extra_len, '\0');
  auto more = readAt(scan_at_ + kLocalBytes, rest.data(), rest.size());
  if (!more) return Fail(more.error());
  if (*more < rest.size()) {
    scan_over_ = true;
    return false;
  }
  *e = ZipEntry{};
  e->HeaderOffset = scan_at_;
  e->Flags = u16(h, 6);
  e->Method = u16(h, 8);
  e->CRC = u32(h, 14);
  e->CompSize = u32(h, 18);
  e->Size = u32(h, 22);
  e->Name = rest.substr(0, name_len);
  // An entry's own header has no offset field, so none is looked for in the extra field.
  readZip64(std::string_view(rest).substr(name_len), e, e->Size == kAll32, e->CompSize == kAll32, false);
  const uint64_t data_at = scan_at_ + kLocalBytes + name_len + extra_len;
  if ((e->Flags & 0x08) != 0) {
    e->SizesAfter = true;
    // Kept so that finish can recognise this entry by its offset, whether the caller reads it or
    // the next call here does.
    scan_prev_ = *e;
    scan_known_ = false;
    // Stored data has no end of its own to find.
    if (e->Method != 8) scan_over_ = true;
  } else {
    // The data is skipped by its listed size without being read. If that leads past the end of the
    // file, the next header comes up short and the walk ends.
    scan_at_ = data_at + e->CompSize;
  }
  return true;
}

// The spans are sorted and disjoint, so the first one ending after `from` is the only one that
// needs testing. Ends are exclusive: with [0, 100) covered, [100, 200) does not overlap.
bool ZipReader::covered(uint64_t from, uint64_t to) const {
  auto it = std::upper_bound(covered_.begin(), covered_.end(), from,
                             [](uint64_t v, const std::pair<uint64_t, uint64_t>& c) { return v < c.second; });
  return it != covered_.end() && it->first < to;
}

void ZipReader::cover(uint64_t from, uint64_t to) {
  if (!covered_.empty() && in_order_ && from >= covered_.back().second) {
    covered_.back().second = to;
  } else {
    auto it = std::lower_bound(covered_.begin(), covered_.end(), std::make_pair(from, to));
    it = covered_.insert(it, {from, to});
    // Spans that meet become one.
    if (it + 1 != covered_.end() && (it + 1)->first == it->second) {
      it->second = (it + 1)->second;
      covered_.erase(it + 1);
    }
    if (it != covered_.begin() && (it - 1)->second == it->first) {
      (it - 1)->second = it->second;
      covered_.erase(it);
    }
  }
  in_order_ = true;
}

ErrorOr<std::unique_ptr<util::ByteSource>> ZipReader::OpenEntry(const ZipEntry& e) {
  if ((e.Flags & 0x01) != 0) return Err("encrypted entries are not read");
  if (e.Method != 0 && e.Method != 8)
    return Err("compression method " + std::to_string(e.Method) + " is not read");
  if (e.SizesAfter && e.Method != 8) return Err("stored data whose size follows it is not read");
  char head[kLocalBytes];
  auto got = readAt(e.HeaderOffset, head, sizeof head);
  if (!got) return Fail(got.error());
  const std::string_view h(head, *got);
  if (h.size() < kLocalBytes || u32(h, 0) != kLocalSig) {
    return Err("no entry header at offset " + std::to_string(e.HeaderOffset));
  }
  // The name and extra lengths come from the entry's own header, as they may differ from those in
  // the directory.
  const uint64_t data_at = e.HeaderOffset + kLocalBytes + u16(h, 26) + u16(h, 28);
  // Left out in the header walk, where the same entry may rightly be opened twice: by the caller,
  // and by nextScanned to find its end.
  if (damage_.empty()) {
    // An entry whose data another entry read already (entries made to
    // overlap, so that a little data inflates many times) is not read again.
    const uint64_t end = data_at + e.CompSize;
    if (covered(e.HeaderOffset, end)) return Err("its data lies inside another entry's, read already");
    // The span is marked on opening, not on reading, so with a directory an entry can be opened
    // only once, even if its stream is dropped unread.
    cover(e.HeaderOffset, end);
  }
  return std::unique_ptr<util::ByteSource>(new Source(this, e, data_at));
}

}  // namespace zc::olmdrop
