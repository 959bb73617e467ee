/*
 * Sends whole mail drops through ingest::Run into a store and checks the rows, the counts and the
 * first note that come out. A drop is opened from an mbox file, a zip or a stream opener, and a
 * Sink ties a store, a source and the owner's addresses together. Run fills the Sink's Result,
 * which the tests compare with what rows() reads back. The fixture's store lives as long as one
 * test, so a second run over the same mail meets the rows of the first. The zip cases open a store
 * of their own for each archive.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "store/store.h"
#include "testutil/store_test.h"
#include "testutil/testutil.h"
#include "util/stream.h"

namespace zc::ingest {
namespace {

constexpr const char* kSource = "gmail:me@example.com";

struct Row {
  std::string direction, from, subject, raw_ref, ts;
};

// Sorting by rowid gives the order of insertion, and the tests index the result by position. The
// columns are copied by number, so the SELECT list and the push_back have to change together.
std::vector<Row> rows(store::Store& s) {
  std::vector<Row> out;
  for (const auto& r :
       testutil::StoreQuery(s.DB.get())
           .Rows("SELECT direction, from_addr, subject, raw_ref, ts FROM messages ORDER BY rowid")) {
    out.push_back({r[0], r[1], r[2], r[3], r[4]});
  }
  return out;
}

class RunTest : public testutil::StoreTest {
 protected:
  // Drops `content` as a plain mbox file.
  ErrorOr<void> dropText(const std::string& content, Result* res) {
    testutil::WriteFile(dir_ / "in.mbox", content);
    auto d = mbox::OpenDrop(dir_ / "in.mbox");
    EXPECT_TRUE(d);
    // Kept for the test body, which builds the expected raw_ref from it after the drop is gone.
    hash_ = d->ContainerHash;
    Sink sink(store_, 0, kSource, own_);
    // The Sink dies with this call, so its Result is copied out before the return, whether or not
    // Run failed.
    auto r = ingest::Run(sink, *d);
    *res = sink.Res();
    return r;
  }

  std::set<std::string> own_{"me@example.com"};
  std::string hash_;
};

TEST_F(RunTest, DirectionRawRefAndEnvelopeFallback) {
  const std::string mbox =
      "From me Thu Mar 13 09:12:44 2025\n"
      "From: Me <ME@Example.COM>\nSubject: sent\nMessage-ID: <1@example.com>\n"
      "Date: Thu, 13 Mar 2025 10:00:00 +0100\n\nhello\n\n"
      "From x Fri Mar 14 08:00:00 2025\n"
      "Subject: no sender, no date\nMessage-ID: <2@example.com>\n\nbody\n\n"
      "From y\nFrom y\n"  // an empty message: nothing stored, nothing counted
      "From: Other <other@example.org>\nSubject: received\nMessage-ID: <3@example.com>\n\nx\n";
  Result res;
  ASSERT_TRUE(dropText(mbox, &res));
  EXPECT_EQ(res.New, 3);
  EXPECT_EQ(res.Skipped, 0);
  EXPECT_EQ(res.FirstErr, "");
  std::vector<Row> got = rows(store_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].direction, "out");
  EXPECT_EQ(got[0].ts, "2025-03-13T10:00:00+01:00");
  EXPECT_EQ(got[0].raw_ref, hash_ + "#0");
  EXPECT_EQ(got[1].direction, "in");
  // With no sender there is nothing to match against own_, and the message counts as incoming.
  EXPECT_EQ(got[1].from, "");
  EXPECT_EQ(got[1].ts, "2025-03-14T08:00:00Z") << "the envelope date stands in for Date";
  // The number in a raw_ref is the byte offset of the message's "From " line from the start of the
  // file.
  EXPECT_EQ(got[1].raw_ref, hash_ + "#" + std::to_string(mbox.find("From x")));
  EXPECT_EQ(got[2].direction, "in");
  // rfind picks the second "From y" line; the first one opens the empty message.
  EXPECT_EQ(got[2].raw_ref, hash_ + "#" + std::to_string(mbox.rfind("From y")));
}

TEST_F(RunTest, UnparsableMessagesAreSkippedAndTheFirstIsNoted) {
  std::string mbox;
  std::vector<size_t> bad;
  for (int i = 0; i < 5; ++i) {
    // Picks 1, 3 and 4, so bad messages stand alone, side by side and at the very end, with two
    // good ones among them.
    if (i % 2 == 1 || i == 4) {
      bad.push_back(mbox.size());
      mbox += "From bad\nno colon in this header line\n\nbody\n\n";
    } else {
      mbox += "From ok\nSubject: fine " + std::to_string(i) + "\n\nbody\n\n";
    }
  }
  Result res;
  ASSERT_TRUE(dropText(mbox, &res));
  EXPECT_EQ(res.New, 2);
  EXPECT_EQ(res.Skipped, 3);
  // The offset is 31 here, as message 0 takes 8 + 16 + 1 + 5 + 1 bytes. Messages 3 and 4 fail as
  // well but leave the note alone.
  EXPECT_EQ(res.FirstErr, "parse at offset " + std::to_string(bad[0]) +
                              ": malformed header line: no colon in this header line");
}

TEST_F(RunTest, NothingToIngest) {
  // None of these has a "From " line, so there is no message to count, not even a skipped one.
  // Headers and a body alone are not taken for an mbox of one message.
  for (const char* content : {"", "\x01\x02\xff garbage\n\0\0", "Subject: an .eml file\n\nbody\n"}) {
    SCOPED_TRACE(content);
    Result res;
    ASSERT_TRUE(dropText(content, &res));
    EXPECT_EQ(res.New + res.Dup + res.Skipped, 0);
    EXPECT_EQ(res.FirstErr, "");
  }
  EXPECT_TRUE(rows(store_).empty());
}

TEST_F(RunTest, TakeoutStreamsInOrderWithNotesForDamagedEntries) {
  struct Case {
    const char* fixture;
    int64_t want_new;
    std::string want_note;
    // The part of each raw_ref after the hash, in row order; the offsets are
    // those of the "From " lines in the entries as Python's zipfile reads them.
    std::vector<std::string> want_refs;
  };
  const Case cases[] = {
      {"zip/takeout.zip",
       6,
       "",
       {"Takeout/Mail/All mail.mbox#0", "Takeout/Mail/All mail.mbox#231", "Takeout/Mail/All mail.mbox#462",
        "Takeout/Mail/Other.MBOX#0", "Takeout/Mail/Other.MBOX#237", ".mbox#0"}},
      // Every message of the damaged entry is kept, and the run is not clean.
      {"zip/crc-damaged.zip",
       4,
       "read a.mbox: CRC error",
       {"a.mbox#0", "a.mbox#231", "a.mbox#462", "b.mbox#0"}},
      {"zip/unsupported-method.zip",
       2,
       "open first.mbox: Compression method not supported",
       {"second.mbox#0", "second.mbox#240"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    testutil::TempDir dir;
    // A store for each archive keeps the counts apart; a message found in two archives would
    // otherwise be a duplicate in the second.
    auto s = store::Open(dir / "orvel.db");
    ASSERT_TRUE(s);
    auto d = mbox::OpenDrop(testutil::Fixture(c.fixture));
    ASSERT_TRUE(d) << d.error().Message();
    std::vector<std::pair<int64_t, int64_t>> seen;
    Sink sink(*s, 0, kSource, own_, [&](int64_t n, int64_t dd, int64_t) { seen.emplace_back(n, dd); });
    const Result& res = sink.Res();
    ASSERT_TRUE(ingest::Run(sink, *d));
    EXPECT_EQ(res.New, c.want_new);
    EXPECT_EQ(res.FirstErr, c.want_note);
    std::vector<std::string> refs;
    // Cuts off the first 65 characters, the part that depends on the archive's hash, and leaves
    // the entry name, "#" and the offset within that entry.
    for (const Row& r : rows(*s)) refs.push_back(r.raw_ref.substr(65));
    EXPECT_EQ(refs, c.want_refs);
    // One commit per stream, with running totals.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(c.want_new, int64_t{0}));
  }
}

// Reads a file like any file source, and at the end of what it holds,
// appends `rest` to it once before it says the stream has ended: a writer
// that adds to the file while it is read.
class AppendAtEnd final : public util::ByteSource {
 public:
  AppendAtEnd(std::unique_ptr<util::ByteSource> in, std::string path, std::string rest)
      : in_(std::move(in)), path_(std::move(path)), rest_(std::move(rest)) {}
  ErrorOr<size_t> Read(char* buf, size_t n) override {
    auto got = in_->Read(buf, n);
    // Zero bytes means the inner source is at its end. The append comes before that zero is handed
    // on, so when the reader learns of the end, the file is already longer than what was read.
    if (got && *got == 0 && !rest_.empty()) {
      std::FILE* f = std::fopen(path_.c_str(), "ab");
      EXPECT_NE(f, nullptr);
      EXPECT_EQ(std::fwrite(rest_.data(), 1, rest_.size(), f), rest_.size());
      // Closing flushes the bytes to the file; left in the buffer, they would not show to a reader
      // that looks at the file next.
      std::fclose(f);
      // An empty rest_ makes the append happen once; later reads at the end pass straight through.
      rest_.clear();
    }
    return got;
  }

 private:
  std::unique_ptr<util::ByteSource> in_;
  std::string path_;
  std::string rest_;
};

TEST_F(RunTest, AFileStillBeingWrittenKeepsItsLastMessageForTheNextRun) {
  const std::string one = "From a\nSubject: one\nMessage-ID: <1@x>\n\nfirst\n\n";
  const std::string two_head = "From b\nSubject: two\nMessage-ID: <2@x>\n\nthe start of two\n";
  const std::string two_rest = "and the end of two\n";
  const std::string path = dir_ / "growing.mbox";
  testutil::WriteFile(path, one + two_head);

  auto d = mbox::OneStreamDrop(path, [path, two_rest]() -> ErrorOr<std::unique_ptr<util::ByteSource>> {
    auto in = util::OpenFileSource(path);
    if (!in) return in;
    return std::unique_ptr<util::ByteSource>(new AppendAtEnd(std::move(*in), path, two_rest));
  });
  ASSERT_TRUE(d) << d.error().Message();
  bool marked = false;
  Sink sink(store_, 0, kSource, own_);
  const Result& res = sink.Res();
  sink.SetLast([&](store::Tx&) -> ErrorOr<void> {
    marked = true;
    return {};
  });
  ASSERT_TRUE(ingest::Run(sink, *d));
  // Message one is followed by another "From " line, so its end is certain. Message two runs up to
  // the end of a file that has grown and may be cut short.
  EXPECT_EQ(res.New, 1);
  EXPECT_EQ(res.FirstErr, "last message left for the next run (the file is still being written)");
  EXPECT_FALSE(marked) << "a run that left a message must not mark the file as read whole";
  ASSERT_EQ(rows(store_).size(), 1u);

  // The next run, with the file complete and unchanged while it is read,
  // stores the whole message.
  auto again = mbox::OpenDrop(path);
  ASSERT_TRUE(again);
  Sink again_sink(store_, 0, kSource, own_);
  const Result& res2 = again_sink.Res();
  ASSERT_TRUE(ingest::Run(again_sink, *again));
  // Message one is stored since the first run and comes back as the duplicate, so only message two
  // is new.
  EXPECT_EQ(res2.New, 1);
  EXPECT_EQ(res2.Dup, 1);
  EXPECT_EQ(res2.FirstErr, "");
  // The phrase stands only in the appended text, so a match shows that the stored body goes past
  // the point where the first run stopped.
  EXPECT_EQ(
      testutil::StoreQuery(store_.DB.get())
          .Int("SELECT COUNT(*) FROM messages WHERE subject = 'two' AND body_text LIKE '%the end of two%'"),
      1);
}

}  // namespace
}  // namespace zc::ingest
