#pragma once

// A base for the decoding readers: input comes in 64 KiB chunks, decoded
// output is gathered in a buffer and handed out by Read.

#include <cstddef>
#include <memory>
#include <string>

#include "mail/stream.h"

namespace zc::mail {

inline constexpr size_t kChunkSize = 64 * 1024;

class BufferedDecoder : public Reader {
 public:
  explicit BufferedDecoder(std::unique_ptr<Reader> src);
  size_t Read(char* buf, size_t n) final;

 protected:
  // Appends decoded bytes to out_ (a chunk's worth at most, roughly), or sets
  // done_ when nothing more will come. Called only while out_ is empty.
  virtual void Fill() = 0;

  // Moves the unread input [pos_, end_) to the front of in_ and reads more
  // after it; sets eof_ when the source has ended. Needs free room in in_.
  void Refill();
  size_t Available() const { return end_ - pos_; }

  std::unique_ptr<Reader> src_;
  std::unique_ptr<char[]> in_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;

  std::string out_;
  bool done_ = false;

 private:
  size_t out_pos_ = 0;
};

}  // namespace zc::mail
