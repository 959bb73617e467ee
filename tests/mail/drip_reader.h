#pragma once

#include <algorithm>
#include <string>

#include "util/stream.h"

namespace zc::mail {

// Hands out its text in pieces of at most `step` bytes, so that decoders
// see sequences split across reads.
class DripReader final : public util::ByteSource {
 public:
  DripReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, s_.size() - pos_});
    s_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace zc::mail
