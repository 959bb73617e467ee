#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zc::util {

// Streaming SHA-256 (OpenSSL EVP), and the digest of a whole file: what
// tells a file already collected from a new one.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const void* data, size_t len);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // The raw 32-byte digest; the object is spent afterwards.
  std::string Digest();
  // The digest as 64 lower-case hexadecimal digits.
  std::string HexDigest();
  // The digest of what was given so far, as HexDigest writes it; the object
  // goes on taking bytes, so one pass can hash a prefix and the whole.
  std::string HexDigestSoFar() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// SHA-256 of the file's bytes as 64 lower-case hex digits. The file is
// streamed, never held in memory. Errors: "open <path>: <cause>",
// "read <path>: <cause>", and "interrupted" once a signal caught by an
// InterruptScope asks the program to stop.
ErrorOr<std::string> HashFile(const std::string& path);

// HashFile, and in the same pass the SHA-256 of the file's first `prefix`
// bytes into `*prefix_hash` (left empty when `prefix` is negative or the
// file is shorter).
ErrorOr<std::string> HashFile(const std::string& path, int64_t prefix, std::string* prefix_hash);

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace zc::util
