#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zc::mail {

// A pull stream of bytes. Read returns the number of bytes written to `buf`
// (at most `n`); 0 means the stream has ended, either normally or because
// the input could not be decoded any further.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual size_t Read(char* buf, size_t n) = 0;
};

// Reads from a view over memory the caller keeps alive.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  size_t Read(char* buf, size_t n) override;

 private:
  std::string_view s_;
};

// Reads at most `limit` bytes of `r` (all of it when it is shorter).
std::string ReadAtMost(Reader& r, size_t limit);

// Decodes a Content-Transfer-Encoding: "base64" and "quoted-printable"
// (compared trimmed and case-blind); anything else passes bytes unchanged.
std::unique_ptr<Reader> decodeCTE(std::unique_ptr<Reader> body, std::string_view cte);

// Decodes text in the charset `label` to UTF-8 (WHATWG labels). Empty,
// utf-8 and the ASCII labels, and labels nobody knows, pass bytes unchanged.
// Never fails: undecodable input becomes U+FFFD.
std::unique_ptr<Reader> charsetReader(std::string_view label, std::unique_ptr<Reader> in);

}  // namespace zc::mail
