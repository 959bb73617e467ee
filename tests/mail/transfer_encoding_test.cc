#include "mail/transfer_encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "mail/drip_reader.h"

namespace zc::mail {
namespace {

std::string Decode(std::string_view cte, std::string_view in) {
  auto r = decodeCTE(std::make_unique<util::StringSource>(in), cte);
  return readAtMost(*r, SIZE_MAX);
}

// The same input fed one byte per read, and read back one byte at a time.
std::string DecodeDrip(std::string_view cte, std::string_view in, size_t step) {
  auto r = decodeCTE(std::make_unique<DripReader>(std::string(in), step), cte);
  std::string out;
  char c;
  while (r->Read(&c, 1).value() == 1) out.push_back(c);
  return out;
}

TEST(StringSourceTest, ReadsInPiecesThenEnds) {
  util::StringSource r("hello");
  char buf[3];
  EXPECT_EQ(r.Read(buf, 3).value(), 3u);
  EXPECT_EQ(std::string(buf, 3), "hel");
  EXPECT_EQ(r.Read(buf, 3).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(r.Read(buf, 3).value(), 0u);
}

// Hands out its text, then fails instead of ending.
class FailingSource final : public util::ByteSource {
 public:
  explicit FailingSource(std::string_view s) : s_(s) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (s_.empty()) return Err("CRC error");
    const size_t k = std::min(n, s_.size());
    s_.copy(buf, k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

TEST(ReadAtMostTest, StopsAtLimitEndOrError) {
  util::StringSource a("abcdef");
  EXPECT_EQ(readAtMost(a, 4), "abcd");
  util::StringSource b("abc");
  EXPECT_EQ(readAtMost(b, 10), "abc");
  util::StringSource c("abc");
  EXPECT_EQ(readAtMost(c, 0), "");
  FailingSource d("abc");
  EXPECT_EQ(readAtMost(d, 10), "abc");
}

TEST(DecodeCTETest, AFailingSourceEndsTheText) {
  // What came before the error is decoded; the decoders never fail.
  struct Case {
    std::string_view cte, in, want;
  };
  const Case cases[] = {
      {"base64", "aGVsbG8g", "hello "},
      {"quoted-printable", "caf=C3=A9 x", "caf\xc3\xa9 x"},
      {"7bit", "as is", "as is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cte);
    auto r = decodeCTE(std::make_unique<FailingSource>(c.in), c.cte);
    std::string out;
    char buf[4];
    for (;;) {
      auto n = r->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(DecodeCTETest, Base64) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"SGVsbG8sIHdvcmxkIQ==", "Hello, world!"},
      {"SGVs\r\nbG8s\r\nIHdv\ncmxk\nIQ==", "Hello, world!"},
      {"SGVsbG8gd29ybGQ=", "Hello world"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QUJDREU=", "ABCDE"},
      // Decoding stops at the first byte outside the alphabet...
      {"QUJD!REVG", "ABC"},
      {"QUJDRE!VG", "ABC"},
      // ...and after a padded group.
      {"QQ==QUJD", "A"},
      // A group cut short by the end yields nothing.
      {"QUJDRA", "ABC"},
      {"QUJDR", "ABC"},
      // Blanks before a line end are tolerated; inside the text they end it.
      {"QUJD  \r\nREVG", "ABCDEF"},
      {"QUJD \tREVG", "ABC"},
      {"QUJD\r\n\r\n", "ABC"},
      {std::string_view("QUJD\0REVG", 9), "ABC"},
      {"=QUJD", ""},
      {"Q===", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode("base64", c.in), c.want);
    EXPECT_EQ(DecodeDrip("base64", c.in, 1), c.want);
  }
}

TEST(DecodeCTETest, ValueIsTrimmedAndCaseBlind) {
  EXPECT_EQ(Decode("  BASE64 \t", "QUJD"), "ABC");
  EXPECT_EQ(Decode("Quoted-Printable", "a=3Db"), "a=b");
  EXPECT_EQ(Decode("7bit", "QUJD=3D"), "QUJD=3D");
  EXPECT_EQ(Decode("", "QUJD=3D"), "QUJD=3D");
  EXPECT_EQ(Decode("x-uuencode", "QUJD"), "QUJD");
}

TEST(DecodeCTETest, QuotedPrintable) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"caf=C3=A9", "caf\xC3\xA9"},
      {"caf=c3=a9", "caf\xC3\xA9"},
      {"a=3Db", "a=b"},
      // Soft line breaks, with CRLF or LF, blanks allowed after the "=".
      {"long=\r\nline", "longline"},
      {"long=\nline", "longline"},
      {"long=  \r\nline", "longline"},
      {"long= \t\nline", "longline"},
      {"ends softly=", "ends softly"},
      // Hard line breaks stay as they are; trailing blanks go.
      {"one\r\ntwo\nthree", "one\r\ntwo\nthree"},
      {"one  \r\ntwo\t\nthree  ", "one\r\ntwo\nthree"},
      {"inner  blanks\tstay", "inner  blanks\tstay"},
      {"cr \r alone", "cr \r alone"},
      // An "=" that starts nothing is kept.
      {"a=zzb", "a=zzb"},
      {"a=4", "a=4"},
      {"a=4g", "a=4g"},
      {"100%=", "100%"},
      {"a= b", "a= b"},
      // Other bytes pass unchanged, NUL and 8-bit ones included.
      {std::string_view("a\0b\xFF", 4), std::string_view("a\0b\xFF", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode("quoted-printable", c.in), c.want);
    for (size_t step : {1, 2, 3}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(DecodeDrip("quoted-printable", c.in, step), c.want);
    }
  }
}

TEST(DecodeCTETest, LongInputsAcrossChunks) {
  // 1 MiB of text through base64 with 76-column lines, and back.
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i)
    text += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\n";
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  size_t col = 0;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
    b64 += kAlphabet[v >> 18 & 63];
    b64 += kAlphabet[v >> 12 & 63];
    b64 += i + 1 < text.size() ? kAlphabet[v >> 6 & 63] : '=';
    b64 += i + 2 < text.size() ? kAlphabet[v & 63] : '=';
    if ((col += 4) == 76) {
      b64 += "\r\n";
      col = 0;
    }
  }
  EXPECT_EQ(Decode("base64", b64), text);
  EXPECT_EQ(DecodeDrip("base64", b64, 4093), text);

  std::string qp;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == '=') {
      static const char* kHex = "0123456789ABCDEF";
      qp += '=';
      qp += kHex[c >> 4];
      qp += kHex[c & 15];
    } else {
      qp += static_cast<char>(c);
    }
  }
  EXPECT_EQ(Decode("quoted-printable", qp), text);
  EXPECT_EQ(DecodeDrip("quoted-printable", qp, 4093), text);
}

TEST(DecodeCTETest, HugeBlankRunDoesNotStall) {
  // Blank runs are looked at up to half a chunk ahead; a longer run passes
  // as it is, but the decoder never waits for its end.
  const std::string in = "a" + std::string(300000, ' ') + "b" + std::string(20, '\t') + "\r\nc";
  const std::string want = "a" + std::string(300000, ' ') + "b\r\nc";
  EXPECT_TRUE(Decode("quoted-printable", in) == want);
  EXPECT_TRUE(DecodeDrip("quoted-printable", in, 1000) == want);
  const std::string got = Decode("quoted-printable", "a=" + std::string(300000, ' ') + "\r\nb");
  EXPECT_EQ(got.front(), 'a');
  EXPECT_EQ(got.back(), 'b');
}

TEST(DecodeCTETest, ReadSizesDoNotChangeTheResult) {
  // Random inputs made of the bytes that matter to the decoders: the text
  // must not depend on how the input is cut into reads.
  const std::string_view alphabet = "= \t\r\nAQf0/+_\x80";
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>(state >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string in(next() % 120, '\0');
    for (char& c : in) c = alphabet[next() % alphabet.size()];
    for (std::string_view cte : {"base64", "quoted-printable"}) {
      const std::string whole = Decode(cte, in);
      const size_t step = 1 + next() % 7;
      ASSERT_EQ(DecodeDrip(cte, in, step), whole)
          << cte << " " << testing::PrintToString(in) << " step " << step;
    }
  }
}

}  // namespace
}  // namespace zc::mail
