// Charset decoding to UTF-8 by the labels and decoders of the WHATWG
// Encoding Standard. Single-byte tables and the label table are generated
// (charset_tables.cc); the multi-byte encodings go through ICU converters.

#include "mail/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "mail/buffered_decoder.h"
#include "mail/charset_tables.h"
#include "mail/transfer_encoding.h"
#include "util/text.h"

namespace zc::mail {

namespace {

using charset::Encoding;

using util::PutUTF8;

constexpr uint32_t kReplacement = 0xFFFD;

// A decoder that turns each input chunk into at most `kMaxOut` output bytes
// per input byte; subclasses decode [pos_, end_) into `out` and consume it.
class ChunkDecoder : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 protected:
  static constexpr size_t kMaxOut = 4;

  void Fill() override {
    if (pos_ == end_) {
      if (eof_) {
        out_.Commit(Finish(out_.Reserve(8)));
        done_ = true;
        return;
      }
      Refill();
      return;
    }
    const size_t n = std::min(end_ - pos_, kChunkSize / kMaxOut);
    out_.Commit(
        Decode(reinterpret_cast<const unsigned char*>(in_.get()) + pos_, n, out_.Reserve(n * kMaxOut + 16)));
    pos_ += n;
  }

  // Decodes `n` bytes into `out` (room for kMaxOut bytes per input byte and
  // 16 more) and returns the bytes written; keeps an incomplete sequence as
  // state for the next call.
  virtual size_t Decode(const unsigned char* in, size_t n, char* out) = 0;
  // Writes what the end of input leaves (at most 8 bytes); returns the count.
  virtual size_t Finish(char* /*out*/) { return 0; }
};

// The 28 legacy single-byte encodings: bytes below 0x80 are ASCII, the
// others go through the encoding's table.
class SingleByteReader final : public ChunkDecoder {
 public:
  SingleByteReader(std::unique_ptr<util::ByteSource> src, const char16_t* table)
      : ChunkDecoder(std::move(src)) {
    for (int i = 0; i < 128; ++i) {
      const uint32_t c = table[i] == 0 ? kReplacement : table[i];
      Code& code = high_[i];
      code.len = static_cast<uint8_t>(PutUTF8(code.bytes, c));
    }
  }

 protected:
  size_t Decode(const unsigned char* in, size_t n, char* out) override {
    char* o = out;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = in[i];
      if (b < 0x80) {
        *o++ = static_cast<char>(b);
      } else {
        const Code& code = high_[b - 0x80];
        std::memcpy(o, code.bytes, 4);
        o += code.len;
      }
    }
    return static_cast<size_t>(o - out);
  }

 private:
  struct Code {
    char bytes[4] = {};
    uint8_t len = 0;
  };
  std::array<Code, 128> high_;
};

// x-user-defined: bytes 0x80-0xFF become U+F780-U+F7FF.
class UserDefinedReader final : public ChunkDecoder {
 public:
  using ChunkDecoder::ChunkDecoder;

 protected:
  size_t Decode(const unsigned char* in, size_t n, char* out) override {
    char* o = out;
    for (size_t i = 0; i < n; ++i) {
      const unsigned char b = in[i];
      o += b < 0x80 ? PutUTF8(o, b) : PutUTF8(o, 0xF780u + b - 0x80u);
    }
    return static_cast<size_t>(o - out);
  }
};

// UTF-8 with every invalid sequence (its maximal valid prefix, as the
// standard counts it) replaced by one U+FFFD.
class Utf8Reader final : public ChunkDecoder {
 public:
  using ChunkDecoder::ChunkDecoder;

 protected:
  size_t Decode(const unsigned char* in, size_t n, char* out) override {
    char* o = out;
    size_t i = 0;
    while (i < n) {
      const unsigned char b = in[i];
      if (needed_ == 0) {
        // ASCII runs, eight bytes at a time where possible.
        while (i + 8 <= n) {
          uint64_t w;
          std::memcpy(&w, in + i, 8);
          if (w & 0x8080808080808080ull) break;
          std::memcpy(o, in + i, 8);
          o += 8;
          i += 8;
        }
        if (i == n) break;
        const unsigned char c = in[i];
        ++i;
        if (c < 0x80) {
          *o++ = static_cast<char>(c);
        } else if (c >= 0xC2 && c <= 0xDF) {
          Start(c, 1, 0x80, 0xBF);
        } else if (c >= 0xE0 && c <= 0xEF) {
          Start(c, 2, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF);
        } else if (c >= 0xF0 && c <= 0xF4) {
          Start(c, 3, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF);
        } else {
          o += PutUTF8(o, kReplacement);
        }
        continue;
      }
      if (b < lower_ || b > upper_) {
        // The sequence so far is one error; the byte starts afresh.
        needed_ = 0;
        seen_ = 0;
        o += PutUTF8(o, kReplacement);
        continue;
      }
      lower_ = 0x80;
      upper_ = 0xBF;
      pending_[seen_++] = static_cast<char>(b);
      ++i;
      if (seen_ == needed_ + 1) {
        std::memcpy(o, pending_, seen_);
        o += seen_;
        needed_ = 0;
        seen_ = 0;
      }
    }
    return static_cast<size_t>(o - out);
  }

  size_t Finish(char* out) override {
    if (needed_ == 0) return 0;
    needed_ = 0;
    seen_ = 0;
    return PutUTF8(out, kReplacement);
  }

 private:
  void Start(unsigned char c, int needed, unsigned char lower, unsigned char upper) {
    pending_[0] = static_cast<char>(c);
    seen_ = 1;
    needed_ = needed;
    lower_ = lower;
    upper_ = upper;
  }

  char pending_[4] = {};
  int needed_ = 0;  // continuation bytes the sequence needs in all
  int seen_ = 0;    // bytes of the sequence so far, lead included
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

// UTF-16LE / UTF-16BE. A lone surrogate, and an odd byte at the end, give
// U+FFFD. A byte order mark is decoded like any other character.
class Utf16Reader final : public ChunkDecoder {
 public:
  Utf16Reader(std::unique_ptr<util::ByteSource> src, bool big_endian)
      : ChunkDecoder(std::move(src)), big_endian_(big_endian) {}

 protected:
  size_t Decode(const unsigned char* in, size_t n, char* out) override {
    char* o = out;
    for (size_t i = 0; i < n; ++i) {
      if (lead_byte_ < 0) {
        lead_byte_ = in[i];
        continue;
      }
      const uint32_t unit = big_endian_
                                ? static_cast<uint32_t>(lead_byte_) << 8 | in[i]
                                : static_cast<uint32_t>(in[i]) << 8 | static_cast<uint32_t>(lead_byte_);
      lead_byte_ = -1;
      o += Unit(unit, o);
    }
    return static_cast<size_t>(o - out);
  }

  size_t Finish(char* out) override {
    if (lead_byte_ < 0 && lead_surrogate_ == 0) return 0;
    lead_byte_ = -1;
    lead_surrogate_ = 0;
    return PutUTF8(out, kReplacement);
  }

 private:
  // Writes what one code unit completes; at most 7 bytes (U+FFFD and a
  // three-byte character).
  size_t Unit(uint32_t unit, char* o) {
    size_t k = 0;
    if (lead_surrogate_ != 0) {
      const uint32_t lead = lead_surrogate_;
      lead_surrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return PutUTF8(o, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
      }
      k += PutUTF8(o, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      k += PutUTF8(o + k, kReplacement);
    } else {
      k += PutUTF8(o + k, unit);
    }
    return k;
  }

  bool big_endian_;
  int lead_byte_ = -1;
  uint32_t lead_surrogate_ = 0;
};

// The replacement encoding: one U+FFFD when there is any input at all.
class ReplacementReader final : public BufferedDecoder {
 public:
  using BufferedDecoder::BufferedDecoder;

 protected:
  void Fill() override {
    while (pos_ == end_ && !eof_) Refill();
    if (pos_ != end_) out_.Append("\xEF\xBF\xBD");
    done_ = true;
  }
};

// What the ICU error callback needs to know about its converter.
struct IcuContext {
  bool gb18030 = false;        // a lone 0x80 is the euro sign
  bool restore_ascii = false;  // an ASCII byte ending a bad pair is kept
};

// Every undecodable sequence becomes one U+FFFD (ICU's own substitute is
// U+001A for some converters). Where the standard re-reads an ASCII byte
// that ended a bad two-byte sequence, ICU has consumed it: write it back.
void U_CALLCONV toUnicodeCallback(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                                  int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  const auto* ctx = static_cast<const IcuContext*>(context);
  UChar text[2] = {static_cast<UChar>(kReplacement), 0};
  int32_t n = 1;
  if (ctx->gb18030 && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80) {
    text[0] = 0x20AC;
  } else if (ctx->restore_ascii && length >= 2 && static_cast<unsigned char>(code_units[length - 1]) < 0x80) {
    text[1] = static_cast<UChar>(static_cast<unsigned char>(code_units[length - 1]));
    n = 2;
  }
  ucnv_cbToUWriteUChars(args, text, n, 0, err);
}

struct ConverterClose {
  void operator()(UConverter* c) const noexcept { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// The multi-byte encodings, through an ICU converter, in chunks.
class IcuReader final : public BufferedDecoder {
 public:
  IcuReader(std::unique_ptr<util::ByteSource> src, Converter conv, IcuContext ctx)
      : BufferedDecoder(std::move(src)), conv_(std::move(conv)), ctx_(ctx) {
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv_.get(), toUnicodeCallback, &ctx_, nullptr, nullptr, &err);
  }

 protected:
  void Fill() override {
    if (pos_ == end_ && !eof_) {
      Refill();
      return;
    }
    const char* s = in_.get() + pos_;
    const char* s_end = in_.get() + end_;
    UChar* t = units_.data();
    UErrorCode err = U_ZERO_ERROR;
    ucnv_toUnicode(conv_.get(), &t, units_.data() + units_.size(), &s, s_end, nullptr, eof_, &err);
    pos_ = static_cast<size_t>(s - in_.get());
    AppendUtf8(units_.data(), t);
    if (err == U_BUFFER_OVERFLOW_ERROR) return;  // more output from the same input
    if (U_FAILURE(err)) {
      done_ = true;
      return;
    }
    if (eof_ && pos_ == end_) {
      if (lead_surrogate_ != 0) out_.Append("\xEF\xBF\xBD");
      lead_surrogate_ = 0;
      done_ = true;
    }
  }

 private:
  // UTF-16 to UTF-8; a surrogate pair may be split between two calls.
  void AppendUtf8(const UChar* u, const UChar* u_end) {
    char* const start = out_.Reserve(3 * static_cast<size_t>(u_end - u) + 4);
    char* o = start;
    for (; u < u_end; ++u) {
      const uint32_t c = *u;
      if (lead_surrogate_ != 0) {
        const uint32_t lead = lead_surrogate_;
        lead_surrogate_ = 0;
        if (c >= 0xDC00 && c <= 0xDFFF) {
          o += PutUTF8(o, 0x10000 + ((lead - 0xD800) << 10) + (c - 0xDC00));
          continue;
        }
        o += PutUTF8(o, kReplacement);
      }
      if (c >= 0xD800 && c <= 0xDBFF) {
        lead_surrogate_ = c;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        o += PutUTF8(o, kReplacement);
      } else {
        o += PutUTF8(o, c);
      }
    }
    out_.Commit(static_cast<size_t>(o - start));
  }

  Converter conv_;
  IcuContext ctx_;
  std::array<UChar, kChunkSize / 4> units_;  // UTF-8 of these fits a chunk
  uint32_t lead_surrogate_ = 0;
};

// A label as the Encoding Standard compares it: without its ASCII
// whitespace, in lower case.
std::string normalizeLabel(std::string_view label) {
  return util::ASCIILower(util::TrimBytes(label, util::IsWHATWGSpace));
}

bool isPassThrough(std::string_view label) {
  return label.empty() || label == "utf8" || label == "utf-8" || label == "ascii" || label == "us-ascii" ||
         label == "ansi_x3.4-1968";
}

// The ICU converter of a multi-byte encoding of the standard, by its name.
const char* icuName(std::string_view encoding) {
  if (encoding == "GBK" || encoding == "gb18030") return "gb18030";
  if (encoding == "Big5") return "Big5-HKSCS";
  if (encoding == "EUC-JP") return "EUC-JP";
  if (encoding == "ISO-2022-JP") return "ISO-2022-JP";
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "EUC-KR") return "windows-949";
  return nullptr;
}

}  // namespace

const charset::Encoding* lookupEncoding(std::string_view label) {
  const std::string key = normalizeLabel(label);
  const charset::Label* begin = charset::kLabels;
  const charset::Label* end = charset::kLabels + charset::kLabelCount;
  const charset::Label* it = std::lower_bound(
      begin, end, key, [](const charset::Label& l, const std::string& k) { return l.label < k; });
  if (it == end || it->label != key) return nullptr;
  return &charset::kEncodings[it->encoding];
}

const char16_t* singleByteTable(std::string_view encoding_name) {
  for (size_t i = 0; i < charset::kEncodingCount; ++i) {
    if (charset::kEncodings[i].name == encoding_name) return charset::kEncodings[i].single_byte;
  }
  return nullptr;
}

std::optional<std::string> decodeCharset(std::string_view label, std::string_view bytes) {
  if (!isPassThrough(normalizeLabel(label)) && lookupEncoding(label) == nullptr) return std::nullopt;
  auto r = charsetReader(label, std::make_unique<util::StringSource>(bytes));
  std::string out;
  char buf[4096];
  while (true) {
    auto n = r->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

bool readsAsUTF8(std::string_view label) {
  if (isPassThrough(normalizeLabel(label))) return true;
  const Encoding* enc = lookupEncoding(label);
  return enc == nullptr || std::string_view(enc->name) == "UTF-8";
}

std::unique_ptr<util::ByteSource> charsetReader(std::string_view label,
                                                std::unique_ptr<util::ByteSource> in) {
  if (isPassThrough(normalizeLabel(label))) return in;
  const Encoding* enc = lookupEncoding(label);
  if (enc == nullptr) return in;
  if (enc->single_byte != nullptr) return std::make_unique<SingleByteReader>(std::move(in), enc->single_byte);
  const std::string_view name = enc->name;
  if (name == "UTF-8") return std::make_unique<Utf8Reader>(std::move(in));
  if (name == "UTF-16LE") return std::make_unique<Utf16Reader>(std::move(in), false);
  if (name == "UTF-16BE") return std::make_unique<Utf16Reader>(std::move(in), true);
  if (name == "replacement") return std::make_unique<ReplacementReader>(std::move(in));
  if (name == "x-user-defined") return std::make_unique<UserDefinedReader>(std::move(in));
  const char* icu_name = icuName(name);
  if (icu_name == nullptr) return in;
  UErrorCode err = U_ZERO_ERROR;
  Converter conv(ucnv_open(icu_name, &err));
  if (U_FAILURE(err) || !conv) return in;  // ICU without this converter: bytes pass
  IcuContext ctx;
  ctx.gb18030 = std::string_view(icu_name) == "gb18030";
  ctx.restore_ascii = name != "ISO-2022-JP";
  return std::make_unique<IcuReader>(std::move(in), std::move(conv), ctx);
}

}  // namespace zc::mail
