#pragma once

// A base for the decoding readers: input comes in 64 KiB chunks, decoded
// output is gathered in a buffer and handed out by Read.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"

namespace zc::mail {

inline constexpr size_t kChunkSize = 64 * 1024;

// A growable byte buffer that, unlike std::string, does not zero the room
// it hands out: decoders write straight into it.
class OutBuffer {
 public:
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

  // Room for `n` more bytes at the end; Commit says how many were written.
  char* Reserve(size_t n) {
    if (cap_ - size_ < n) Grow(size_ + n);
    return data_.get() + size_;
  }
  void Commit(size_t n) { size_ += n; }

  void Append(const char* p, size_t n) {
    if (n == 0) return;
    std::memcpy(Reserve(n), p, n);
    size_ += n;
  }
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  void Push(char c) {
    *Reserve(1) = c;
    ++size_;
  }

 private:
  void Grow(size_t need) {
    // Exactly what is asked the first time (decoders ask for a chunk and a
    // little more, which stays below the size where malloc maps pages).
    const size_t cap = need > cap_ * 2 ? need : cap_ * 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class BufferedDecoder : public util::ByteSource {
 public:
  explicit BufferedDecoder(std::unique_ptr<util::ByteSource> src);
  // Never fails: an error of the source ends the input like its end.
  ErrorOr<size_t> Read(char* buf, size_t n) final;

 protected:
  // Appends decoded bytes to out_ (a chunk's worth at most, roughly), or sets
  // done_ when nothing more will come. Called only while out_ is empty.
  virtual void Fill() = 0;

  // Moves the unread input [pos_, end_) to the front of in_ and reads more
  // after it; sets eof_ when the source has ended or failed. Needs free room
  // in in_.
  void Refill();

  std::unique_ptr<util::ByteSource> src_;
  std::unique_ptr<char[]> in_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;

  OutBuffer out_;
  bool done_ = false;

 private:
  size_t out_pos_ = 0;
};

}  // namespace zc::mail
