/*
 * Tests the decoding of labelled bytes to UTF-8 through charsetReader, and the label search of
 * lookupEncoding. Two helpers drive the reader: Convert supplies the input as one string, while
 * ConvertDrip feeds the same bytes in small steps, so a difference between their results points to
 * state lost at a read boundary. Expected text comes from literals, from the encoding tables under
 * tools/data, or, for random bytes, from IsValidUtf8 and from agreement between the two helpers.
 * Random input grows from fixed seeds, so a failure repeats on the next run.
 */
#include "mail/charset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mail/drip_reader.h"
#include "mail/transfer_encoding.h"
#include "testutil/testutil.h"

namespace zc::mail {
namespace {

using namespace std::string_literals;

// The SIZE_MAX limit leaves the output effectively uncapped. Several tests use this result as the
// baseline that ConvertDrip has to match.
std::string Convert(std::string_view label, std::string_view in) {
  auto r = charsetReader(label, std::make_unique<util::StringSource>(in));
  return readAtMost(*r, SIZE_MAX);
}

// Fed `step` bytes per read and read back 7 bytes at a time.
std::string ConvertDrip(std::string_view label, std::string_view in, size_t step) {
  auto r = charsetReader(label, std::make_unique<DripReader>(std::string(in), step));
  std::string out;
  // Seven is not a multiple of 2, 3 or 4, so longer UTF-8 characters also get split on the output
  // side: of three 3-byte characters, the first read returns two and one byte of the third.
  char buf[7];
  // A read of zero bytes counts as the end. A reader that returned 0 while it still held input
  // would show up here as truncated text.
  for (size_t n; (n = r->Read(buf, sizeof buf).value()) > 0;) out.append(buf, n);
  return out;
}

// Encodes one code point and checks nothing: a surrogate or a value past U+10FFFF would be written
// out as it is. For 0x20AC the third branch gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2
// 82 AC.
std::string Utf8(uint32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    // Shifts bind tighter than & and |, so this is 0xC0 | (c >> 6); the longer forms below rely on
    // the same precedence.
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Strict UTF-8: shortest forms, no surrogates, nothing past U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int extra;
    uint32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // C0 and C1 are left out of this range because they could only start an overlong form. That
      // is why the check after the loop needs no minimum for two-byte sequences.
      extra = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      c = b & 0x07;
    } else {
      // Reached by a continuation byte with no lead (80 to BF), by C0 and C1, and by F5 to FF.
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must exist. For a lone E2 82, 0
    // + 2 >= 2 rejects the cut-off sequence before the loop can read past the end.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    // The lead byte alone can't rule these out: E0 80 80 decodes to 0, ED A0 80 to the surrogate
    // D800, and F4 90 80 80 to 0x110000.
    if ((extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) || c > 0x10FFFF ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// U+FFFD in UTF-8, the expected output wherever a decoder meets bytes it can't map.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(CharsetReaderTest, LabelsAndSamples) {
  struct Case {
    // Owning strings keep embedded zero bytes, provided the literal carries the s suffix; a plain
    // literal would end at its first zero.
    std::string label, in, want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xFF" and "b" joined would be a single escape. As a worked row, UTF-16LE 3D D8 00 DE holds
  // the units D83D and DE00, so the code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, or F0
  // 9F 98 80. In the rows where an ASCII byte follows a bad lead byte, that byte must survive: 81
  // 5B in euc-kr gives U+FFFD and then "[".
  const Case cases[] = {
      // Labels that pass bytes through, whatever they are.
      {"", "a\xFF\x80", "a\xFF\x80"},
      {"utf-8", "a\xFF\x80", "a\xFF\x80"},
      {" UTF8 ", "a\xFF\x80", "a\xFF\x80"},
      {"US-ASCII", "a\xFF\x80", "a\xFF\x80"},
      {"ascii", "a\xFF", "a\xFF"},
      {"ANSI_X3.4-1968", "a\xFF", "a\xFF"},
      // Labels nobody knows pass bytes through too.
      {"x-klingon", "a\xFF", "a\xFF"},
      {"utf-7", "a+AGE-", "a+AGE-"},
      {"iso-8859-1 extra", "\xE9", "\xE9"},
      // Latin-1 labels read as windows-1252, as browsers do.
      {"iso-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"Latin1", "\x80\x81", "\xE2\x82\xAC\xC2\x81"},
      {"\tl1\r\n", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"koi8-r", "\xAE", "╝"},
      {"koi8-u", "\xAE", "ў"},
      {"ibm866", "\x1A\x1C\x7F\x80",
       "\x1A\x1C\x7F"
       "А"},
      {"iso-8859-9", "\xD0", "Ğ"},
      {"latin5", "\xD0", "Ğ"},
      {"iso-8859-16", "\xA1", "Ą"},
      {"iso-8859-8-i", "\xE0", "א"},
      {"visual", "\xE0", "א"},
      {"iso-8859-6", "\xC1\xA1", "ء" + kFFFD},
      {"x-mac-cyrillic", "\xFF", "€"},
      {"x-mac-ukrainian", "\xFF", "€"},
      {"mac", "\x80", "Ä"},
      {"windows-1253", "\xAA", kFFFD},
      {"windows-1255", "\xCA", "\xD6\xBA"},
      {"tis-620", "\xA1\xDB", "ก" + kFFFD},
      {"iso-8859-11", "\xA1", "ก"},
      {"dos-874", "\xA1", "ก"},
      // Multi-byte encodings.
      {"shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", "こんにちは"},
      {"ms932", "\x87\x40 \xB1\xB2", "① ｱｲ"},
      {"sjis", "\x81\x20z", kFFFD + " z"},
      {"iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B!", "こんにちは!"},
      {"csiso2022jp", "\x1B$B$3\x1B(B", "こ"},
      {"euc-jp", "\xA4\xB3\xA4\xF3", "こん"},
      {"x-euc-jp", "\xA4\xB3", "こ"},
      {"euc-kr", "\xBE\xC8\xB3\xE7 \x81\x41", "안녕 갂"},
      {"ks_c_5601-1987", "\xBE\xC8", "안"},
      {"windows-949", "\xBE\xC8", "안"},
      {"euc-kr", "\x81\x5B", kFFFD + "["},
      {"gb2312", "\xC4\xE3\xBA\xC3", "你好"},
      {"gbk", "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7", "你好，世界"},
      {"chinese", "\x80", "€"},
      {"gb18030", "\x80", "€"},
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"gb18030", "\x81\x20z", kFFFD + " z"},
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"big5-hkscs", "\xA4\xA4", "中"},
      {"cn-big5", "\xA4\xA4", "中"},
      // UTF-16: lone surrogates and an odd last byte give U+FFFD; a byte
      // order mark is a character like any other.
      {"utf-16le", "h\0i\0"s, "hi"},
      {"utf-16", "h\0i\0"s, "hi"},
      {"unicode", "\xFF\xFEh\0"s, "\xEF\xBB\xBFh"},
      {"utf-16be", "\0h\0i"s, "hi"},
      {"unicodefffe", "\0h"s, "h"},
      {"utf-16le", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"utf-16be", "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {"utf-16le", "\x3D\xD8h\0"s, kFFFD + "h"},
      {"utf-16le", "\x00\xDEh\0"s, kFFFD + "h"},
      {"utf-16le", "\x3D\xD8", kFFFD},
      {"utf-16le", "h\0i"s, "h" + kFFFD},
      // The other labels of UTF-8 decode it, replacing bad sequences.
      {"unicode-1-1-utf-8",
       "a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"unicode11utf8", "\xE2\x82", kFFFD},
      {"unicode20utf8", "\xE2\x82x", kFFFD + "x"},
      {"x-unicode20utf8", "\xC0\x80", kFFFD + kFFFD},
      {"unicode11utf8", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"unicode11utf8", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"unicode11utf8", "\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80\xC3\xA9"},
      {"unicode11utf8", "\xF0\x9F\x98", kFFFD},
      // x-user-defined puts the high half in the private use area.
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
      // The replacement labels: one U+FFFD for any input, nothing for none.
      {"csiso2022kr", "anything at all", kFFFD},
      {"iso-2022-kr", "x", kFFFD},
      {"hz-gb-2312", "~{<:Ky2;S{#,NpJ)l6HK!#~}", kFFFD},
      {"iso-2022-cn", "x", kFFFD},
      {"iso-2022-cn-ext", "x", kFFFD},
      {"replacement", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " / " + testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Convert(c.label, c.in), c.want);
    // A step of 1 puts a read boundary inside every multi-byte sequence and escape in the table.
    EXPECT_EQ(ConvertDrip(c.label, c.in, 1), c.want);
  }
}

// Climbs two levels from ZC_FIXTURES, so moving the fixtures directory to another depth breaks the
// tests that load tables.
std::string RepoFile(const std::string& relative) {
  return testutil::ReadFile(std::string(ZC_FIXTURES) + "/../../" + relative);
}

TEST(CharsetReaderTest, EveryLabelOfTheStandard) {
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array, so
  // the assertion below reports it.
  const auto groups =
      nlohmann::json::parse(RepoFile("tools/data/whatwg-encoding/encodings.json"), nullptr, false);
  ASSERT_TRUE(groups.is_array());
  size_t labels = 0;
  for (const auto& group : groups) {
    for (const auto& enc : group["encodings"]) {
      const std::string name = enc["name"].get<std::string>();
      for (const auto& label_json : enc["labels"]) {
        std::string label = label_json.get<std::string>();
        SCOPED_TRACE(label);
        ++labels;
        const charset::Encoding* found = lookupEncoding(label);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, name);
        std::string upper = label;
        // The cast to unsigned char matters because toupper is undefined for negative values other
        // than EOF.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Case and surrounding whitespace must not affect the match.
        found = lookupEncoding(" \t" + upper + "\r\n");
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, name);
      }
    }
  }
  // Guards against loops that ran over too little data and so passed without checking much. The
  // number has to change along with the JSON file.
  EXPECT_EQ(labels, 228u);
  // An unknown label gives null here, whereas charsetReader still returns a reader for one and
  // passes the bytes through.
  EXPECT_EQ(lookupEncoding("utf-9"), nullptr);
  EXPECT_EQ(lookupEncoding(""), nullptr);
}

TEST(CharsetReaderTest, SingleByteEncodingsMatchTheirIndexes) {
  const auto groups =
      nlohmann::json::parse(RepoFile("tools/data/whatwg-encoding/encodings.json"), nullptr, false);
  ASSERT_TRUE(groups.is_array());
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += static_cast<char>(b);
  int checked = 0;
  for (const auto& group : groups) {
    // The heading must match exactly. If it were reworded in the data, no group would qualify and
    // the count at the end would fail.
    if (group["heading"] != "Legacy single-byte encodings") continue;
    for (const auto& enc : group["encodings"]) {
      std::string name = enc["name"].get<std::string>();
      SCOPED_TRACE(name);
      std::string index = name;
      for (char& ch : index) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Both encodings share one index file, as they map bytes to characters alike.
      if (index == "iso-8859-8-i") index = "iso-8859-8";
      // Slot p stands for byte 0x80 + p. Pointers that the index file omits keep U+FFFD, which is
      // what the decoder should give for unassigned bytes.
      std::vector<uint32_t> code(128, 0xFFFD);
      std::istringstream lines(RepoFile("tools/data/whatwg-encoding/index-" + index + ".txt"));
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        unsigned pointer = 0;
        std::string hex;
        // The pointer is read as decimal, the code point as text for stoul, which accepts base 16
        // with or without a 0x prefix. The rest of the line is ignored.
        fields >> pointer >> hex;
        // Keeps a bad pointer from writing past the 128 slots.
        ASSERT_LT(pointer, 128u);
        code[pointer] = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
      }
      // The lower 128 bytes decode to themselves in these encodings, so only the upper half comes
      // from the table.
      std::string want = all_bytes.substr(0, 128);
      for (uint32_t c : code) want += Utf8(c);
      // Every label of the encoding decodes the same way, but for the
      // ASCII labels, which pass bytes through.
      for (const auto& label_json : enc["labels"]) {
        const std::string label = label_json.get<std::string>();
        if (label == "ascii" || label == "us-ascii" || label == "ansi_x3.4-1968") {
          EXPECT_EQ(Convert(label, all_bytes), all_bytes) << label;
        } else {
          EXPECT_EQ(Convert(label, all_bytes), want) << label;
        }
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 28);
}

TEST(CharsetReaderTest, SequencesSplitAcrossReads) {
  struct Case {
    std::string label, in;
  };
  // The inputs mix sequence lengths, so a fixed step drifts across them. In gb18030, 95 32 82 36
  // is a four-byte sequence for U+20000, which also takes four bytes in UTF-8.
  const Case cases[] = {
      {"shift_jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD abc \x87\x40"},
      {"euc-jp", "\xA4\xB3\xA4\xF3 \x8E\xB1 \x8F\xB0\xA1"},
      {"iso-2022-jp", "a\x1B$B$3$s\x1B(Bb\x1B(J\\c\x1B(B"},
      {"gb18030", "\xC4\xE3\xBA\xC3 \x81\x30\x81\x30 \x95\x32\x82\x36 \x80"},
      {"big5", "\xA4\xA4\xA4\xE5 x"},
      {"euc-kr", "\xBE\xC8\xB3\xE7 \x81\x41"},
      {"utf-16le", "h\0\x3D\xD8\x00\xDEi\0"s},
      {"utf-16be", "\0h\xD8\x3D\xDE\x00\0i"s},
      {"unicode11utf8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFFx\xE2\x82"},
      {"windows-1252", "caf\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string whole = Convert(c.label, c.in);
    EXPECT_TRUE(IsValidUtf8(whole));
    // Valid input must decode without U+FFFD. The unicode11utf8 row contains FF and a cut-off E2
    // 82, so its position is compared with itself and this check doesn't constrain it.
    EXPECT_EQ(whole.find(kFFFD), c.label == "unicode11utf8" ? whole.find(kFFFD) : std::string::npos);
    for (size_t step : {1, 2, 3, 5}) {
      SCOPED_TRACE(step);
      EXPECT_EQ(ConvertDrip(c.label, c.in, step), whole);
    }
  }
}

TEST(CharsetReaderTest, LongInputsStream) {
  // Over several 64 KiB chunks, after a lead-in that puts characters
  // across every chunk boundary.
  struct Case {
    std::string label, lead_in, unit, want;
  };
  // The lead-in shifts the units off the chunk size. In shift_jis the units are 4 bytes long and
  // 65536 is a multiple of 4; after "x", the first boundary falls 3 bytes into a unit, between the
  // two bytes of its second character.
  const Case cases[] = {
      {"shift_jis", "x", "\x82\xB1\x82\xF1", "こん"},
      {"gb18030", "x", "\x81\x30\x81\x30\xC4\xE3", "\xC2\x80你"},
      {"utf-16le", "x\0"s,
       "\x3D\xD8\x00\xDE"
       "a\0"s,
       "\xF0\x9F\x98\x80"
       "a"},
      {"windows-1251", "x", "\xCF\xF0", "Пр"},
      {"unicode11utf8", "x", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string in = c.lead_in;
    // Every lead-in above decodes to a single "x".
    std::string want = "x";
    while (in.size() < 300000) {
      in += c.unit;
      want += c.want;
    }
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of several hundred
    // kilobytes.
    EXPECT_TRUE(Convert(c.label, in) == want);
    // 65521 is 15 short of 64 KiB, so the source's steps and the chunks don't line up.
    EXPECT_TRUE(ConvertDrip(c.label, in, 65521) == want);
  }
}

TEST(CharsetReaderTest, AnyBytesGiveValidUtf8) {
  // Random bytes through every decoder of the standard: never a crash, and
  // the text is always valid UTF-8.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::string noise(70000, '\0');  // just over one 64 KiB chunk
  for (char& ch : noise) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top byte is used because the low bits of such a generator repeat quickly; its lowest bit
    // simply alternates.
    ch = static_cast<char>(state >> 56);
  }
  // Mostly ASCII with escapes, for the stateful ISO-2022-JP decoder.
  std::string escapes = noise;
  for (size_t i = 0; i < escapes.size(); ++i) {
    // Yields an escape byte followed by six 7-bit bytes, over and over.
    if (i % 7 == 0)
      escapes[i] = '\x1B';
    else
      escapes[i] = static_cast<char>(escapes[i] & 0x7F);
  }
  // One label per encoding (the label test checks that the others agree).
  std::vector<bool> seen(charset::kEncodingCount, false);
  for (size_t i = 0; i < charset::kLabelCount; ++i) {
    const std::string_view label = charset::kLabels[i].label;
    // Skipping happens before seen is set, so an encoding that has pass-through labels is still
    // tested through one of its other labels.
    if (label == "utf-8" || label == "utf8" || label == "ascii" || label == "us-ascii" ||
        label == "ansi_x3.4-1968") {
      continue;  // these pass bytes through
    }
    if (seen[charset::kLabels[i].encoding]) continue;
    seen[charset::kLabels[i].encoding] = true;
    SCOPED_TRACE(label);
    EXPECT_TRUE(IsValidUtf8(Convert(label, noise)));
    EXPECT_TRUE(IsValidUtf8(ConvertDrip(label, escapes, 4099)));
  }
}

TEST(CharsetReaderTest, ReadSizesDoNotChangeTheResult) {
  uint64_t state = 777;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The lambda advances one shared state, so adding a label or a draw changes all the later
    // inputs and steps.
    return static_cast<size_t>(state >> 33);
  };
  const std::string_view labels[] = {"shift_jis", "euc-jp",   "iso-2022-jp", "gb18030",      "big5",
                                     "euc-kr",    "utf-16le", "utf-16be",    "unicode11utf8"};
  for (int round = 0; round < 400; ++round) {
    // Lengths run from 0 to 63, so empty input can occur too.
    std::string in(next() % 64, '\0');
    for (char& c : in) {
      // High bytes, ASCII and the escape byte, in about equal shares.
      const size_t r = next();
      // One draw picks both the kind and the value: r = 3 gives 0x83, r = 4 gives 0x24 ("$", which
      // can continue an ISO-2022-JP escape), and r = 5 gives the escape byte.
      c = static_cast<char>(r % 3 == 0 ? 0x80 + r % 128 : r % 3 == 1 ? 0x20 + r % 96 : 0x1B);
    }
    for (std::string_view label : labels) {
      const std::string whole = Convert(label, in);
      const size_t step = 1 + next() % 5;
      // ASSERT ends the test at the first mismatch, so the log shows one label, input and step to
      // reproduce.
      ASSERT_EQ(ConvertDrip(label, in, step), whole)
          << label << " " << testing::PrintToString(in) << " step " << step;
    }
  }
}

}  // namespace
}  // namespace zc::mail
