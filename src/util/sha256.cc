#include "util/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "util/interrupt.h"
#include "util/stream.h"

namespace zc::util {

namespace {

// Hashing reads in large blocks: the whole of a multi-gigabyte takeout goes
// through here before any message is read. The block stays below the size
// the allocator maps afresh for every request (cli's allocator tuning), so
// hashing thousands of small files (a Thunderbird profile's folders and
// maildir messages) reuses one heap block instead of mapping, faulting in
// and unmapping a new one each time.
constexpr size_t kHashBlock = 256 << 10;

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(const void* data, size_t len) { EVP_DigestUpdate(ctx_->md, data, len); }

std::string Sha256::Digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256::HexDigest() { return HexEncode(Digest()); }

std::string Sha256::HexDigestSoFar() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_->md);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

ErrorOr<std::string> HashFile(const std::string& path) { return HashFile(path, -1, nullptr); }

ErrorOr<std::string> HashFile(const std::string& path, int64_t prefix, std::string* prefix_hash) {
  if (prefix_hash != nullptr) prefix_hash->clear();
  auto src = util::OpenFileSource(path);
  if (!src) return Fail(src.error());
  util::Sha256 h;
  std::unique_ptr<char[]> buf(new char[kHashBlock]);
  int64_t done = 0;
  for (;;) {
    // Reads stop at the prefix's end once, so its digest can be taken there.
    size_t want = kHashBlock;
    if (prefix >= done && prefix - done < static_cast<int64_t>(want))
      want = static_cast<size_t>(prefix - done);
    if (prefix == done && prefix_hash != nullptr) *prefix_hash = h.HexDigestSoFar();
    if (want == 0) want = kHashBlock;
    // A multi-gigabyte file takes a while: a caught Ctrl-C or SIGTERM
    // ends the hashing rather than waiting for it.
    if (util::Interrupted()) return Err("interrupted");
    auto got = (*src)->Read(buf.get(), want);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    h.Update(buf.get(), *got);
    done += static_cast<int64_t>(*got);
  }
  return h.HexDigest();
}

}  // namespace zc::util
