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
// (compared trimmed and case-blind); anything else returns `body` itself.
// Base64 skips line ends (and blanks just before them) and ends at the
// first other byte outside its alphabet or after a padded group; a group
// left incomplete yields nothing. Quoted-printable decodes "=XX" in either
// case, drops soft line breaks and blanks at line ends, keeps line ends as
// they are and keeps an "=" that starts no escape. Streams in 64 KiB chunks.
std::unique_ptr<Reader> decodeCTE(std::unique_ptr<Reader> body, std::string_view cte);

// Decodes text in the charset `label` to UTF-8 by the WHATWG Encoding
// Standard's labels and decoders (so iso-8859-1 reads as windows-1252, and
// the replacement labels give one U+FFFD for any input). Empty, utf-8,
// utf8 and the ASCII labels, and labels the standard does not list, return
// `in` itself: bytes pass unchanged. Never fails: undecodable input becomes
// U+FFFD. Streams in chunks; a sequence may be split across reads.
std::unique_ptr<Reader> charsetReader(std::string_view label, std::unique_ptr<Reader> in);

}  // namespace zc::mail
