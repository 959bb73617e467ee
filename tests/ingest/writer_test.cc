/*
 * Checks how Writer groups messages into transactions and how the Sink's Result follows them. Add
 * puts a message into the open batch, the five hundredth commits it, and Flush commits a shorter
 * rest; counts and progress calls move with the commit, not with Add. A failed insert or a
 * Rollback drops the open batch whole and leaves the Writer ready for a new one. The tests look
 * through the connection the Writer itself uses, so they can also tell whether its transaction is
 * still open.
 */
#include "ingest/writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "testutil/store_test.h"
#include "testutil/testutil.h"

namespace zc::ingest {
namespace {

constexpr const char* kSource = "gmail:me@example.com";

// The content follows from i and the subject, so two calls with the same i give the same message,
// which the tests use as a duplicate. An empty subject selects the default one.
store::Message message(int i, std::string subject = "") {
  store::Message m;
  m.SourceID = kSource;
  m.Direction = "in";
  m.TS = "2025-03-13T09:12:44Z";
  m.From = "alice@example.com";
  m.To = {"me@example.com"};
  m.Subject = subject.empty() ? "message " + std::to_string(i) : std::move(subject);
  m.BodyText = "body of message " + std::to_string(i);
  m.ThreadKey = "t" + std::to_string(i);
  m.MessageID = "m" + std::to_string(i) + "@example.com";
  // The number lets a query check the order of the rows: substr counts from 1, so starting at 5
  // cuts the four characters "ref#" and leaves the number to cast.
  m.RawRef = "ref#" + std::to_string(i);
  return m;
}

int64_t count(store::Store& s, const char* sql) { return testutil::StoreQuery(s.DB.get()).Int(sql); }

class WriterTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only, so without this check the
    // next line would go on with a store that may not be open.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store::EnsureSource(store_, kSource, "gmail", "file-drop", "", {"me@example.com"}));
  }
  // SQLite switches autocommit off while an explicit transaction is open, so 0 means there is one.
  bool inTransaction() { return sqlite3_get_autocommit(store_.DB.get()) == 0; }
};

TEST_F(WriterTest, CommitsEveryFiveHundredAndReportsTotals) {
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto progress = [&](int64_t n, int64_t d, int64_t) { seen.emplace_back(n, d); };
  Sink sink(store_, 0, kSource, {}, progress);
  const Result& res = sink.Res();
  {
    Writer w(sink);
    for (int i = 0; i < 1234; ++i) ASSERT_TRUE(w.Add(message(i)));
    ASSERT_TRUE(w.Flush());
  }
  // 1234 messages make two full batches and a rest of 234, which waits for Flush. Each call
  // carries the running totals, not the size of its batch.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{500, 0}, {1000, 0}, {1234, 0}}));
  EXPECT_EQ(res.New, 1234);
  EXPECT_EQ(res.Dup, 0);
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages"), 1234);
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages_fts"), 1234);
  // Rows keep the order the messages came in.
  EXPECT_EQ(count(store_,
                  "SELECT COUNT(*) FROM messages a JOIN messages b "
                  "ON a.rowid < b.rowid AND CAST(substr(a.raw_ref, 5) AS INTEGER) > "
                  "CAST(substr(b.raw_ref, 5) AS INTEGER)"),
            0);
  // The inner double quotes make this a phrase, so both words must stand side by side. Rows are
  // counted, not hits, so having the phrase in subject and body still gives one.
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"message 777\"'"), 1);

  // The same messages again, one of them twice: all duplicates, with the
  // progress totals of the whole Result.
  seen.clear();
  {
    Sink again_sink(store_, 0, kSource, {}, progress);
    Writer w(again_sink);
    for (int i = 0; i < 1234; ++i) ASSERT_TRUE(w.Add(message(i)));
    ASSERT_TRUE(w.Add(message(5)));
    ASSERT_TRUE(w.Flush());
    ASSERT_TRUE(w.Flush()) << "a second Flush has nothing to do";
  }
  // Duplicates fill a batch just as new messages do: 1235 adds commit at 500, at 1000 and, with
  // the last 235, at Flush. The new Sink starts from zero, and the second Flush adds no fourth
  // entry.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 500}, {0, 1000}, {0, 1235}}));
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages"), 1234);
}

TEST_F(WriterTest, RepeatsInsideOneBatchAreDuplicates) {
  Sink sink(store_, 0, kSource, {});
  Result& res = sink.Res();
  Writer w(sink);
  ASSERT_TRUE(w.Add(message(1)));
  // The first copy is not committed yet, so the repeat has to be recognised within the open batch.
  ASSERT_TRUE(w.Add(message(1)));
  ASSERT_TRUE(w.Add(message(2)));
  EXPECT_EQ(res.New + res.Dup, 0) << "nothing is counted before the commit";
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(res.New, 2);
  EXPECT_EQ(res.Dup, 1);
  EXPECT_FALSE(inTransaction());
}

TEST_F(WriterTest, NothingAddedMeansNoTransactionAndNoProgress) {
  int calls = 0;
  Sink sink(store_, 0, kSource, {}, [&](int64_t, int64_t, int64_t) { ++calls; });
  Writer w(sink);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(inTransaction());
}

TEST_F(WriterTest, FailedInsertLosesOnlyTheOpenBatchAndCountsOnlyCommittedRows) {
  // A rule of the test's own that refuses one message, as a full disk or a
  // damaged index would refuse an insert.
  ASSERT_EQ(sqlite3_exec(store_.DB.get(),
                         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages "
                         "WHEN new.subject = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::vector<std::pair<int64_t, int64_t>> seen;
  Sink sink(store_, 0, kSource, {}, [&](int64_t n, int64_t d, int64_t) { seen.emplace_back(n, d); });
  Result& res = sink.Res();
  Writer w(sink);
  // The first 500 are committed on the way; the other 100 stay in the open batch.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(w.Add(message(i)));
  ErrorOr<void> r = w.Add(message(600, "boom"));
  // The refusal may surface at a later Add of the batch or at its Flush.
  for (int i = 601; r && i < 650; ++i) r = w.Add(message(i));
  // At most 150 messages are open by now, too few for a commit of their own, so Flush is the last
  // place where the refusal can show.
  if (r) r = w.Flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "insert: boom refused");
  // RAISE(ABORT) undoes the one statement but leaves the transaction open, so ending it takes a
  // rollback of its own.
  EXPECT_FALSE(inTransaction()) << "the caller can write the failed run record";
  EXPECT_EQ(res.New, 500) << "the lost batch is not counted";
  EXPECT_EQ(res.Dup, 0);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{500, 0}}));
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages"), 500);

  // The writer goes on with a new batch afterwards.
  ASSERT_TRUE(w.Add(message(700)));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(res.New, 501);
}

TEST_F(WriterTest, RollbackAbandonsTheOpenBatch) {
  int calls = 0;
  Sink sink(store_, 0, kSource, {}, [&](int64_t, int64_t, int64_t) { ++calls; });
  Result& res = sink.Res();
  Writer w(sink);
  // 120 is short of a full batch, so none of these is committed.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(w.Add(message(i)));
  w.Rollback();
  EXPECT_FALSE(inTransaction());
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(res.New + res.Dup, 0);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(calls, 0);
  // Message 1 was in the abandoned batch too; that it counts as new shows that nothing of that
  // batch stayed behind.
  ASSERT_TRUE(w.Add(message(1)));
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(res.New, 1);
}

TEST_F(WriterTest, TheLastStepIsStoredWithTheLastBatchOrNotAtAll) {
  const store::Mark mark{"/folder", 1, 2, 3, 4, 3, std::string(64, 'a')};
  auto marks = [&] { return count(store_, "SELECT COUNT(*) FROM store_marks"); };
  Sink sink(store_, 0, kSource, {});
  Result& res = sink.Res();
  Writer w(sink);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Add(message(i)));
  // A failing step: the open batch goes with it.
  ErrorOr<void> failed = w.Flush([&](store::Tx& tx) -> ErrorOr<void> {
    // The write itself succeeds; the error returned after it has to take the mark away together
    // with the three messages.
    EXPECT_TRUE(store::WriteMark(tx, kSource, mark));
    return Err("step failed");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "step failed");
  EXPECT_FALSE(inTransaction());
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(marks(), 0);
  EXPECT_EQ(res.New, 0);

  // The same three messages count as new again, since their first insert was undone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Add(message(i)));
  ASSERT_TRUE(w.Flush([&](store::Tx& tx) { return store::WriteMark(tx, kSource, mark); }));
  EXPECT_EQ(count(store_, "SELECT COUNT(*) FROM messages"), 3);
  EXPECT_EQ(marks(), 1);
  EXPECT_EQ(res.New, 3);

  // With no batch open, the step runs in a transaction of its own.
  ASSERT_TRUE(store::ForgetMark(store_, kSource, "/folder"));
  ASSERT_TRUE(w.Flush([&](store::Tx& tx) { return store::WriteMark(tx, kSource, mark); }));
  EXPECT_FALSE(inTransaction());
  // The earlier mark was forgotten just before, so this one comes from the last Flush.
  EXPECT_EQ(marks(), 1);
}

TEST(ResultTest, FirstNoteWins) {
  Result res;
  res.Note("first");
  res.Note("second");
  EXPECT_EQ(res.FirstErr, "first");
}

}  // namespace
}  // namespace zc::ingest
