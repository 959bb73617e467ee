/*
 * Checks that inserting messages many to a statement stores the same rows as inserting them one by
 * one, and that collecting a drop changes two tuning settings only for as long as it runs. Both
 * tests go through the ingest layer as well as the store: a Writer feeds a Sink, and the Sink's
 * result carries the counts of new and duplicate messages. Stores are compared through full dumps
 * of the messages table.
 */
#include "store/insert_batch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace zc::store {
namespace {

// Every column but collected_at, row by row in rowid order.
std::vector<std::vector<std::string>> dump(Store& s) {
  // With rowid in the list the order of insertion is compared too. typeof tells a body stored as
  // text from one stored as NULL or a blob.
  return testutil::StoreQuery(s.DB.get())
      .Rows(
          "SELECT rowid, id, source_id, direction, ts, from_addr, to_addrs, cc_addrs, subject, body_text, "
          "thread_key, has_attachments, attachment_names, raw_ref, typeof(body_text) FROM messages ORDER BY "
          "rowid");
}

// The fields vary with different periods, so empty and filled values meet in many combinations.
// Ids wrap at 600: i = 601 has the id of i = 1 but another subject and body, so a dump also shows
// which of two messages with one id was kept.
std::vector<Message> sampleMessages() {
  std::vector<Message> out;
  for (int i = 0; i < 637; ++i) {
    Message m;
    m.SourceID = "gmail:me@example.com";
    m.Direction = i % 3 == 0 ? "out" : "in";
    m.TS = i % 5 == 0 ? "" : "2025-03-13T09:12:44+01:00";
    m.From = i % 7 == 0 ? "" : "a" + std::to_string(i % 11) + "@example.com";
    if (i % 2 == 0) m.To = {"me@example.com", "x\"y@example.org"};
    if (i % 4 == 0) m.Cc = {"c@example.org"};
    m.Subject = i % 9 == 0 ? "" : "Caf\xc3\xa9 <" + std::to_string(i) + "> & more";
    m.BodyText = i % 13 == 0 ? "" : std::string(i * 3, 'b') + "\n\xe2\x80\xa8 end";
    m.ThreadKey = "subj:" + std::to_string(i % 17);
    m.HasAttachments = i % 6 == 0;
    if (m.HasAttachments) m.AttachmentNames = {"r&d.pdf", ""};
    // Some messages have no id (known by content) and some repeat one.
    m.MessageID = i % 10 == 0 ? "" : "id" + std::to_string(i % 600) + "@example.com";
    m.RawRef = std::string(64, 'f') + "#" + std::to_string(i * 100);
    out.push_back(m);
  }
  return out;
}

TEST(InsertManyTest, StoresWhatSingleInsertsStore) {
  testutil::TempDir dir;
  auto one = Open(dir / "one.db");
  auto many = Open(dir / "many.db");
  ASSERT_TRUE(one && many);
  const std::vector<Message> msgs = sampleMessages();

  int64_t new_one = 0;
  {
    auto tx = Tx::Begin(*one);
    ASSERT_TRUE(tx);
    for (const Message& m : msgs) new_one += InsertMany(tx->store(), 1).Run(*tx, {&m, 1}).value() ? 1 : 0;
    ASSERT_TRUE(tx->Commit());
  }
  ingest::Sink sink(*many, 0, "", {});
  // Bound before anything is added and read after Flush, so it must show the sink's counts as they
  // stand then.
  const ingest::Result& res = sink.Res();
  {
    ingest::Writer w(sink);
    for (const Message& m : msgs) ASSERT_TRUE(w.Add(m));
    ASSERT_TRUE(w.Flush());
  }
  EXPECT_EQ(res.New, new_one);
  EXPECT_EQ(res.Dup, static_cast<int64_t>(msgs.size()) - new_one);
  EXPECT_LT(new_one, static_cast<int64_t>(msgs.size())) << "the sample must hold repeats";
  EXPECT_EQ(dump(*many), dump(*one));

  // Statement sizes that do not divide the batch: same rows again.
  auto odd = Open(dir / "odd.db");
  ASSERT_TRUE(odd);
  InsertMany ins(*odd, 7);
  auto tx = Tx::Begin(*odd);
  ASSERT_TRUE(tx);
  auto added = ins.Run(*tx, msgs);
  ASSERT_TRUE(added);
  // Repeats within a single Run call are left out of its count, just as they are across separate
  // calls.
  EXPECT_EQ(*added, new_one);
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(dump(*odd), dump(*one));
}

}  // namespace
}  // namespace zc::store

namespace zc::store {
namespace {

// FTS5 keeps an option set through the rank column in its config shadow table, which is read here
// directly.
int64_t automerge(Store& s) {
  return testutil::StoreQuery(s.DB.get()).Int("SELECT v FROM messages_fts_config WHERE k = 'automerge'");
}

// cache_size belongs to a connection, not to the file, so it must be asked on the store's own
// handle.
int64_t cacheSize(Store& s) { return testutil::StoreQuery(s.DB.get()).Int("PRAGMA cache_size"); }

TEST(RelaxedMergingTest, RelaxesDuringADropAndPutsTheSettingBack) {
  struct Case {
    int64_t before;  // -1: never set
    int64_t during, after;
  };
  // A store that never set automerge ends at 4, FTS5's default. A value of 2 is raised to 8 and
  // put back; 16 is already above 8 and stays untouched throughout.
  const Case cases[] = {{-1, 8, 4}, {2, 8, 2}, {16, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    testutil::TempDir dir;
    auto s = Open(dir / "orvel.db");
    ASSERT_TRUE(s);
    if (c.before >= 0) {
      const std::string sql = "INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', " +
                              std::to_string(c.before) + ")";
      ASSERT_TRUE(Exec(s->DB.get(), sql.c_str()));
    }
    testutil::WriteFile(dir / "in.mbox", "From a\nSubject: one\n\nx\n\nFrom b\nSubject: two\n\ny\n");
    auto d = mbox::OpenDrop(dir / "in.mbox");
    ASSERT_TRUE(d);
    // No case expects -2, so the test fails if progress is never reported.
    int64_t seen = -2, cache = 0;
    // Progress comes after a commit, when the store may be queried.
    ingest::Sink sink(*s, 0, "gmail:me@example.com", {}, [&](int64_t, int64_t, int64_t) {
      seen = automerge(*s);
      cache = cacheSize(*s);
    });
    const ingest::Result& res = sink.Res();
    ASSERT_TRUE(ingest::Run(sink, *d));
    EXPECT_EQ(res.New, 2);
    EXPECT_EQ(seen, c.during);
    // The sink is still alive here, so the old setting has to be back by the time Run returns.
    EXPECT_EQ(automerge(*s), c.after);
    // A larger page cache while collecting; a reader's afterwards.
    EXPECT_EQ(cache, -kBulkCacheKiB);
    EXPECT_EQ(cacheSize(*s), -2000);
  }
}

}  // namespace
}  // namespace zc::store
