#include "mail/transfer_encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "mail/buffered_decoder.h"
#include "util/text.h"

namespace zc::mail {

std::string readAtMost(util::ByteSource& r, size_t limit) {
  // Through a buffer on the stack: most texts are small, and sizing the
  // string up front would zero far more than they need.
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto got = r.Read(buf, std::min(limit - out.size(), sizeof buf));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

BufferedDecoder::BufferedDecoder(std::unique_ptr<util::ByteSource> src)
    : src_(std::move(src)), in_(new char[kChunkSize]) {
  out_.Reserve(kChunkSize + 64);
}

ErrorOr<size_t> BufferedDecoder::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  while (out_pos_ == out_.size()) {
    if (done_) return 0;
    out_.clear();
    out_pos_ = 0;
    Fill();
  }
  const size_t k = std::min(n, out_.size() - out_pos_);
  std::memcpy(buf, out_.data() + out_pos_, k);
  out_pos_ += k;
  return k;
}

void BufferedDecoder::Refill() {
  if (eof_) return;
  if (pos_ > 0) {
    const size_t keep = end_ - pos_;
    if (keep > 0) std::memmove(in_.get(), in_.get() + pos_, keep);
    pos_ = 0;
    end_ = keep;
  }
  if (end_ == kChunkSize) return;  // full: the caller must consume first
  // A failing source ends the input: what was read so far is decoded.
  auto got = src_ ? src_->Read(in_.get() + end_, kChunkSize - end_) : ErrorOr<size_t>(0);
  if (!got || *got == 0) {
    eof_ = true;
  } else {
    end_ += *got;
  }
}

namespace {

// 0-63 for the base64 alphabet; kSkip for line ends, kBlank for blanks and
// tabs (allowed only before a line end), kPad for "=", kBad for the rest.
constexpr uint8_t kSkip = 0x40, kBlank = 0x41, kPad = 0x42, kBad = 0xFF;

constexpr std::array<uint8_t, 256> makeBase64Table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = i;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t[' '] = kBlank;
  t['\t'] = kBlank;
  t['='] = kPad;
  return t;
}
constexpr std::array<uint8_t, 256> kBase64 = makeBase64Table();

// Base64 (RFC 4648 standard alphabet, padded groups). Line ends are skipped,
// and so are blanks right before a line end; any other byte outside the
// alphabet ends the stream, and so does a padded group. A group left
// incomplete by the end or by damage yields nothing.
class Base64Reader final : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 protected:
  void Fill() override {
    char* out = out_.Reserve(kChunkSize);
    size_t o = 0;
    while (!done_ && o + 3 <= kChunkSize) {
      if (pos_ == end_) {
        if (eof_) {
          done_ = true;  // an incomplete group is dropped
          break;
        }
        Refill();
        continue;
      }
      const unsigned char* in = reinterpret_cast<const unsigned char*>(in_.get());
      size_t p = pos_;
      // Whole groups of four alphabet characters.
      if (qn_ == 0 && !blank_) {
        while (end_ - p >= 4 && o + 3 <= kChunkSize) {
          const uint32_t a = kBase64[in[p]], b = kBase64[in[p + 1]], c = kBase64[in[p + 2]],
                         d = kBase64[in[p + 3]];
          if ((a | b | c | d) & 0xC0) break;
          const uint32_t v = a << 18 | b << 12 | c << 6 | d;
          out[o] = static_cast<char>(v >> 16);
          out[o + 1] = static_cast<char>(v >> 8);
          out[o + 2] = static_cast<char>(v);
          o += 3;
          p += 4;
        }
      }
      if (p == end_ || o + 3 > kChunkSize) {
        pos_ = p;
        continue;
      }
      const uint8_t v = kBase64[in[p]];
      ++p;
      if (v < 64) {
        if (blank_) {  // a blank inside the text, not before a line end
          done_ = true;
          break;
        }
        q_ = q_ << 6 | v;
        if (++qn_ == 4) {
          out[o] = static_cast<char>(q_ >> 16);
          out[o + 1] = static_cast<char>(q_ >> 8);
          out[o + 2] = static_cast<char>(q_);
          o += 3;
          q_ = 0;
          qn_ = 0;
        }
      } else if (v == kSkip) {
        blank_ = false;
      } else if (v == kBlank) {
        blank_ = true;
      } else if (v == kPad && qn_ >= 2 && !blank_) {
        // "xx=" ends a group of one byte, "xxx=" a group of two; nothing
        // may follow a padded group.
        if (qn_ == 2) {
          out[o++] = static_cast<char>(q_ >> 4);
        } else {
          out[o] = static_cast<char>(q_ >> 10);
          out[o + 1] = static_cast<char>(q_ >> 2);
          o += 2;
        }
        done_ = true;
      } else {
        done_ = true;
      }
      pos_ = p;
    }
    out_.Commit(o);
  }

 private:
  uint32_t q_ = 0;      // bits of the group so far
  int qn_ = 0;          // characters in the group so far
  bool blank_ = false;  // blanks seen since the last character
};

// How quoted-printable decoding sees each byte: "=" starts an escape or a
// soft line break, blanks are dropped before a line end, and everything
// else (line ends included) is copied as it is.
enum QpClass : uint8_t { kQpLiteral, kQpEquals, kQpBlank, kQpLineEnd };
constexpr std::array<uint8_t, 256> makeQpClass() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kQpLiteral;
  t['='] = kQpEquals;
  t[' '] = t['\t'] = kQpBlank;
  t['\r'] = t['\n'] = kQpLineEnd;
  return t;
}
constexpr std::array<uint8_t, 256> kQpClass = makeQpClass();

// Blank runs longer than this are passed on without looking for their end.
constexpr size_t kMaxBlankRun = kChunkSize / 2;

// Quoted-printable (RFC 2045). "=XX" (either case) is the byte XX; "=" at
// the end of a line, blanks allowed after it, is a soft line break; blanks
// at the end of a line are dropped; line ends pass as they are (CRLF or
// LF). An "=" that starts none of these is kept as it is, and so is every
// other byte.
class QuotedPrintableReader final : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 protected:
  void Fill() override {
    while (!done_ && out_.size() < kChunkSize) {
      if (pos_ == end_) {
        if (eof_) {
          done_ = true;
          break;
        }
        Refill();
        continue;
      }
      const char* in = in_.get();
      size_t p = pos_;
      // Literal bytes, and blanks that something other than a blank or a
      // line end follows, are copied as they are.
      while (p < end_) {
        const uint8_t cls = kQpClass[static_cast<unsigned char>(in[p])];
        if (cls == kQpLiteral || cls == kQpLineEnd) {
          ++p;
        } else if (cls == kQpBlank && p + 1 < end_ &&
                   kQpClass[static_cast<unsigned char>(in[p + 1])] != kQpBlank &&
                   kQpClass[static_cast<unsigned char>(in[p + 1])] != kQpLineEnd) {
          ++p;
        } else {
          break;
        }
      }
      out_.Append(in + pos_, p - pos_);
      pos_ = p;
      if (p == end_) continue;
      if (in[p] == '=') {
        if (!Equals()) Refill();
      } else if (in[p] == ' ' || in[p] == '\t') {
        if (!Blanks()) Refill();
      } else {
        out_.Push(in[p]);
        ++pos_;
      }
    }
  }

 private:
  // Handles the "=" at pos_; false when more input is needed first.
  bool Equals() {
    const char* in = in_.get();
    const size_t p = pos_;
    const size_t avail = end_ - p;
    if (avail < 3 && !eof_) return false;
    if (avail >= 3) {
      const int hi = util::HexDigit(in[p + 1]);
      const int lo = util::HexDigit(in[p + 2]);
      if (hi >= 0 && lo >= 0) {
        out_.Push(static_cast<char>(hi << 4 | lo));
        pos_ = p + 3;
        return true;
      }
    }
    // A soft line break: "=", optional blanks, then a line end or the end.
    size_t q = p + 1;
    while (q < end_ && (in[q] == ' ' || in[q] == '\t')) ++q;
    const bool can_wait = !eof_ && q - p < kMaxBlankRun;
    if (q == end_ && can_wait) return false;
    if (q == end_ && eof_) {
      pos_ = q;
      return true;
    }
    if (q < end_ && in[q] == '\n') {
      pos_ = q + 1;
      return true;
    }
    if (q < end_ && in[q] == '\r') {
      if (q + 1 == end_ && can_wait) return false;
      if (q + 1 < end_ && in[q + 1] == '\n') {
        pos_ = q + 2;
        return true;
      }
    }
    out_.Push('=');
    pos_ = p + 1;
    return true;
  }

  // Handles the blank run at pos_; false when more input is needed first.
  bool Blanks() {
    const char* in = in_.get();
    const size_t p = pos_;
    size_t q = p;
    while (q < end_ && (in[q] == ' ' || in[q] == '\t')) ++q;
    const bool can_wait = !eof_ && q - p < kMaxBlankRun;
    bool trailing = false;
    if (q == end_) {
      if (can_wait) return false;
      trailing = eof_;
    } else if (in[q] == '\n') {
      trailing = true;
    } else if (in[q] == '\r') {
      if (q + 1 == end_ && can_wait) return false;
      trailing = q + 1 < end_ && in[q + 1] == '\n';
    }
    if (!trailing) out_.Append(in + p, q - p);
    pos_ = q;
    return true;
  }
};

}  // namespace

std::unique_ptr<util::ByteSource> decodeCTE(std::unique_ptr<util::ByteSource> body, std::string_view cte) {
  const std::string v = util::ASCIILower(util::TrimASCIISpace(cte));
  if (v == "base64") return std::make_unique<Base64Reader>(std::move(body));
  if (v == "quoted-printable") return std::make_unique<QuotedPrintableReader>(std::move(body));
  return body;
}

}  // namespace zc::mail
