/*
 * Runs the scanner over small, cut-up, generated and failing sources and checks the messages it
 * splits out of an mbox stream. Each call of Next fills a Scanned with the message bytes, the
 * offset of its envelope line in the raw stream and the date on that line. The bytes are changed
 * on the way (a quoting ">" removed, a closing blank line trimmed, an oversized message cut), but
 * the offsets must go on counting the stream as it was read. Next returns false both at the end
 * and after a read error, and ReadErr tells the two apart.
 */
#include "mbox/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "util/time.h"

namespace zc::mbox {
namespace {

// Hands out its bytes a few at a time, to exercise every refill path of
// the scanner's buffer.
class ChunkSource final : public util::ByteSource {
 public:
  // Only a view is kept, so the text must outlive the source. A chunk of 0 would look like the end
  // of the stream on the first read.
  ChunkSource(std::string_view s, size_t chunk) : s_(s), chunk_(chunk) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // When nothing is left this is 0, the sign for the end of the stream.
    size_t k = std::min({n, chunk_, s_.size()});
    if (k > 0) std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
  size_t chunk_;
};

// Holds its own copy of a message, because scanAll passes the same Scanned to every call of Next.
struct Got {
  std::string bytes;
  int64_t offset;
};

// Collects every message of a source that is expected to end normally; a source that fails would
// trip the ReadErr check below.
std::vector<Got> scanAll(util::ByteSource& src) {
  Scanner sc = NewScanner(src);
  std::vector<Got> out;
  Scanned m;
  while (sc.Next(&m)) out.push_back({m.Bytes, m.Offset});
  EXPECT_FALSE(sc.Next(&m)) << "the end is given again";
  EXPECT_FALSE(sc.ReadErr().has_value());
  return out;
}

TEST(ScannerTest, SplitsAtEnvelopeLines) {
  const std::string first_line(99, 'x');  // a 100-byte envelope line with its LF
  struct Case {
    const char* name;
    std::string in;
    std::vector<Got> want;
  };
  // An offset is where the envelope line starts, counted over all raw bytes. In "From a\nX\n\nFrom
  // b\n" the second one is 7 + 2 + 1 = 10, although the blank line is trimmed from the first
  // message. With a byte-order mark in front, the first is 3 and the next 3 + 32 + 9 = 44.
  const Case cases[] = {
      {"empty stream", "", {}},
      {"no envelope line at all (an .eml file)", "From: a@example.com\nSubject: x\n\nbody\n", {}},
      {"text before the first envelope is dropped",
       "\xEF\xBB\xBFstray\nFrom a Thu Mar 13 09:12:44 2025\nA: 1\n\nhi\n",
       {{"A: 1\n\nhi\n", 3 + 6}}},
      {"a UTF-8 byte-order mark right before the first envelope",
       "\xEF\xBB\xBF"
       "From a Thu Mar 13 09:12:44 2025\nA: 1\n\nhi\nFrom b\nB\n",
       {{"A: 1\n\nhi\n", 3}, {"B\n", 3 + 32 + 9}}},
      {"offsets count the envelope lines",
       "From " + first_line.substr(5) + "\n" + std::string(49, 'm') + "\nFrom b\nX\n",
       {{std::string(49, 'm') + "\n", 0}, {"X\n", 150}}},
      {"two envelopes in a row give an empty message", "From a\nFrom b\nX\n", {{"", 0}, {"X\n", 7}}},
      {"the blank line before the next envelope is trimmed",
       "From a\nX\n\nFrom b\nY\n\n",
       {{"X\n", 0}, {"Y\n", 10}}},
      {"CR LF files keep CR LF, and CR LF CR LF is trimmed to one CR LF",
       "From a\r\nX: 1\r\n\r\nhi\r\n\r\nFrom b\r\nY\r\n",
       {{"X: 1\r\n\r\nhi\r\n", 0}, {"Y\r\n", 22}}},
      {"a single LF at the end stays", "From a\nX\n", {{"X\n", 0}}},
      {"the last line without a line feed is kept whole", "From a\nX\nlast", {{"X\nlast", 0}}},
      {"only LF LF is trimmed, not more", "From a\nX\n\n\n", {{"X\n\n", 0}}},
      {"quoted From lines lose one >",
       "From a\n>From the start\n>>From x\n>Fromage\n> From y\n>>>\n",
       {{"From the start\n>From x\n>Fromage\n> From y\n>>>\n", 0}}},
      {"an unquoted From line splits; From: and from do not",
       "From a\nFrom: b@example.com\nfrom here\n\nFrom here on\nrest\n",
       {{"From: b@example.com\nfrom here\n", 0}, {"rest\n", 7 + 20 + 10 + 1}}},
      {"From only at the start of a line", "From a\nX From y\n", {{"X From y\n", 0}}},
  };
  for (const Case& c : cases) {
    // With chunks of 1 and 3 bytes, "From ", CR LF and the quoting marks arrive split between
    // reads; the result must be the same as with large reads.
    for (size_t chunk : {size_t{1}, size_t{3}, kReadBuffer}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      ChunkSource src(c.in, chunk);
      std::vector<Got> got = scanAll(src);
      // This has to stop the test, as the loop below indexes both lists by the size of one.
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, c.want[i].bytes) << "message " << i;
        EXPECT_EQ(got[i].offset, c.want[i].offset) << "message " << i;
      }
    }
  }
}

TEST(ScannerTest, EnvelopeDates) {
  struct Case {
    std::string line;
    bool valid;
    std::string rfc3339;  // of the result, when valid
  };
  // The zone may stand before or after the year, and XYZT passes as an unknown name with offset
  // zero, while ABCD and Xyz are refused. The weekday is not compared with the date: 29 February
  // 2024 was a Thursday, yet "Mon" is accepted. An hour may have one digit, a minute may not.
  const Case cases[] = {
      {"From a@example.com Thu Mar 13 09:12:44 2025", true, "2025-03-13T09:12:44Z"},
      {"From a@example.com Thu Mar 13 09:12:44 +0100 2025", true, "2025-03-13T09:12:44+01:00"},
      {"From a@example.com Thu Mar 13 09:12:44 2025 -0730", true, "2025-03-13T09:12:44-07:30"},
      {"From a@example.com Thu Mar 13 09:12:44 UTC 2025", true, "2025-03-13T09:12:44Z"},
      {"From a@example.com Thu Mar 13 09:12:44 GMT+3 2025", true, "2025-03-13T09:12:44+03:00"},
      {"From a@example.com Thu Mar 13 09:12:44 GMT-11 2025", true, "2025-03-13T09:12:44-11:00"},
      {"From a@example.com Thu Mar 13 09:12:44 XYZT 2025", true, "2025-03-13T09:12:44Z"},
      {"From MAILER-DAEMON  Sat Jan  3  1:02:03  1998  \r\n", true, "1998-01-03T01:02:03Z"},
      {"From a tHU mAR 13 09:12:44 2025", true, "2025-03-13T09:12:44Z"},
      {"From a Mon Feb 29 00:00:00 2024", true, "2024-02-29T00:00:00Z"},
      {"From a Mon Feb 29 00:00:00 2023", false, ""},
      {"From a Mon Apr 31 00:00:00 2023", false, ""},
      {"From a Mon Apr 30 24:00:00 2023", false, ""},
      {"From a Mon Apr 30 10:60:00 2023", false, ""},
      {"From a Mon Apr 30 10:5:00 2023", false, ""},
      {"From a Mon Apr 30 10:05:00 23", false, ""},
      {"From a Mon Apr 30 10:05:00 +01 2023", false, ""},
      {"From a Mon Apr 30 10:05:00 Xyz 2023", false, ""},
      {"From a Mon Apr 30 10:05:00 ABCD 2023", false, ""},
      {"From a Mon Apr 30 10:05:00 GMT+24 2023", false, ""},
      {"From a Mon Apr 30 10:05:00 2023 remote from x", false, ""},
      {"From a Thu, 13 Mar 2025 09:12:44 +0000", false, ""},
      {"From a", false, ""},
      {"From: a Thu Mar 13 09:12:44 2025", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    util::Time t = parseEnvelopeDate(c.line);
    EXPECT_EQ(t.valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(util::FormatRFC3339(t), c.rfc3339);
    }
  }
}

TEST(ScannerTest, EnvelopeDateReachesTheMessage) {
  util::StringSource src("From a Thu Mar 13 09:12:44 +0100 2025\nX\nFrom b\nY\n");
  Scanner sc = NewScanner(src);
  Scanned m;
  ASSERT_TRUE(sc.Next(&m));
  EXPECT_EQ(util::FormatRFC3339(m.EnvelopeDate), "2025-03-13T09:12:44+01:00");
  // The instant is kept in UTC: 09:12:44 at +01:00 is 08:12:44.
  EXPECT_EQ(m.EnvelopeDate.unix_secs, util::UnixFromCivil(2025, 3, 13, 8, 12, 44));
  ASSERT_TRUE(sc.Next(&m));
  // The second envelope has no date. As m still held the first one's, this also shows that Next
  // overwrites it.
  EXPECT_TRUE(m.EnvelopeDate.IsZero());
}

// Produces a long synthetic stream without holding it in memory: `head`,
// then `fill` bytes of `c`, then `tail`.
class GeneratedSource final : public util::ByteSource {
 public:
  GeneratedSource(std::string head, uint64_t fill, char c, std::string tail)
      : head_(std::move(head)), fill_(fill), c_(c), tail_(std::move(tail)) {}
  // A read never crosses from one section to the next, so it may return fewer bytes than asked
  // for; 0 comes only once all three are used up.
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    if (!head_.empty()) return take(&head_, buf, n);
    if (fill_ > 0) {
      // The minimum is taken in 64 bits, as fill_ may not fit a size_t; the result is at most n,
      // so the cast loses nothing.
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, fill_));
      std::memset(buf, c_, k);
      fill_ -= k;
      return k;
    }
    return take(&tail_, buf, n);
  }

 private:
  // Erasing from the front moves the rest of the string down, which is cheap only because head and
  // tail are short.
  static size_t take(std::string* s, char* buf, size_t n) {
    size_t k = std::min(n, s->size());
    std::memcpy(buf, s->data(), k);
    s->erase(0, k);
    return k;
  }
  std::string head_;
  // Bytes of the fill still to be given out.
  uint64_t fill_;
  char c_;
  std::string tail_;
};

TEST(ScannerTest, LongLinesKeepBytesAndOffsetsExact) {
  // A line four and a half buffers long, with ">From " at its start and a
  // "From " inside it at a buffer boundary: neither splits nor unquotes
  // anything but the line start.
  std::string line = ">From " + std::string(kReadBuffer - 6, 'a') + "From " +
                     std::string(3 * kReadBuffer + kReadBuffer / 2, 'b') + "\n";
  std::string in = "From a\n" + line + "\nFrom b\nY\n";
  for (size_t chunk : {size_t{4096}, kReadBuffer}) {
    SCOPED_TRACE(chunk);
    ChunkSource src(in, chunk);
    std::vector<Got> got = scanAll(src);
    ASSERT_EQ(got.size(), 2u);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both huge strings; the size is
    // enough of a hint.
    EXPECT_TRUE(got[0].bytes == line.substr(1)) << "size " << got[0].bytes.size();
    // Counts 7 bytes of envelope, the whole line with the ">" that was removed from the message,
    // and the trimmed blank line.
    EXPECT_EQ(got[1].offset, static_cast<int64_t>(7 + line.size() + 1));
    EXPECT_EQ(got[1].bytes, "Y\n");
  }
}

TEST(ScannerTest, OversizedMessageIsCutAtTheLineThatCrossesTheCap) {
  // 64 KiB lines: the line that crosses the cap is kept whole, the rest of
  // the message is read and dropped; offsets still count every byte.
  const std::string line = std::string(65535, 'q') + "\n";
  // The division rounds down, so the 20 extra lines make sure the body runs well past the cap.
  const uint64_t lines = kMessageCap / line.size() + 20;
  std::string body;
  for (uint64_t i = 0; i < lines; ++i) body += line;
  std::string in = "From a\n" + body + "From b\nY\n";
  util::StringSource src(in);
  std::vector<Got> got = scanAll(src);
  ASSERT_EQ(got.size(), 2u);
  // Rounds the cap up to whole lines. With a cap of 100000, for example, (100000 + 65535) / 65536
  // is 2, so 2 lines or 131072 bytes would be kept.
  uint64_t kept = (kMessageCap + line.size() - 1) / line.size() * line.size();
  EXPECT_EQ(got[0].bytes.size(), kept);
  EXPECT_TRUE(got[0].bytes == body.substr(0, kept));
  EXPECT_EQ(got[1].offset, static_cast<int64_t>(7 + body.size()));
}

TEST(ScannerTest, HugeStreamWithoutLineFeedsStaysWithinTheCap) {
  // 200 MB in one line: memory is bounded by the cap plus one buffer, and
  // the next envelope's offset is still exact (past 2^31 would need 64-bit
  // offsets; the arithmetic here is the same).
  const uint64_t fill = 200'000'000;
  const std::string envelope = "From a Thu Mar 13 09:12:44 2025\n";
  // The fill has no line feed, so the tail must open with one to put "From b" at the start of a
  // line.
  GeneratedSource src("junk\n" + envelope, fill, 'z', "\nFrom b\nY\n");
  Scanner sc = NewScanner(src);
  Scanned m;
  ASSERT_TRUE(sc.Next(&m));
  EXPECT_EQ(m.Offset, 5);
  // A line this long cannot be kept whole as in the test above, so the cut may fall anywhere
  // within one buffer after the cap.
  EXPECT_GE(m.Bytes.size(), kMessageCap);
  EXPECT_LE(m.Bytes.size(), kMessageCap + kReadBuffer);
  EXPECT_EQ(m.Bytes.find_first_not_of('z'), std::string::npos);
  ASSERT_TRUE(sc.Next(&m));
  // 5 + 32 + 200000000 + 1 = 200000038: the dropped part of the fill counts, and so does the line
  // feed that ends it.
  EXPECT_EQ(m.Offset, static_cast<int64_t>(5 + envelope.size() + fill + 1));
  EXPECT_EQ(m.Bytes, "Y\n");
  EXPECT_FALSE(sc.Next(&m));
}

// Gives its bytes, then fails, like a zip entry whose checksum is wrong.
class FailingSource final : public util::ByteSource {
 public:
  explicit FailingSource(std::string_view s) : s_(s) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    // The error takes the place of the 0 that would mark a normal end.
    if (s_.empty()) return Err("CRC error");
    size_t k = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
};

TEST(ScannerTest, ReadErrorEndsTheStreamKeepingWhatWasRead) {
  // The failure comes in the middle of a line, so the last message has no line feed and must still
  // be handed out.
  FailingSource src("From a\nX\n\nFrom b\nY: partial");
  Scanner sc = NewScanner(src);
  Scanned m;
  ASSERT_TRUE(sc.Next(&m));
  EXPECT_EQ(m.Bytes, "X\n");
  ASSERT_TRUE(sc.Next(&m));
  EXPECT_EQ(m.Bytes, "Y: partial");
  EXPECT_FALSE(sc.Next(&m));
  // Next itself does not report the failure; a caller has to ask ReadErr after the last message to
  // know that the stream was cut short.
  ASSERT_TRUE(sc.ReadErr().has_value());
  EXPECT_EQ(sc.ReadErr()->Message(), "CRC error");
}

}  // namespace
}  // namespace zc::mbox
