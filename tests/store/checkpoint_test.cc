// A bulk load copies the write-ahead log back into the store's file on a
// thread of its own: the log stays bounded while batches keep coming,
// every committed row is in the store, and once the load is over commits
// copy the log back themselves again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/insert_batch.h"
#include "store/store.h"
#include "testutil/testutil.h"

namespace zc::store {
namespace {

constexpr int kPerBatch = 10;
constexpr size_t kBodyBytes = 48 * 1024;

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Commits `batches` batches of large messages numbered from `first`;
// returns the largest size the log reached after a commit.
int64_t commitBatches(Store& s, int first, int batches) {
  const std::string wal = s.Path + "-wal";
  InsertMany insert(s, kPerBatch);
  int64_t largest = 0;
  for (int b = 0; b < batches; ++b) {
    std::vector<Message> msgs;
    for (int i = 0; i < kPerBatch; ++i) {
      const std::string n = std::to_string((first + b) * kPerBatch + i);
      Message m;
      m.SourceID = "gmail:me@example.com";
      m.Direction = "in";
      m.MessageID = "m" + n + "@example.com";
      m.Subject = "bulk " + n;
      m.BodyText = std::string(kBodyBytes, 'x') + " word" + n;
      m.RawRef = std::string(64, 'f') + "#" + n;
      msgs.push_back(std::move(m));
    }
    auto tx = Tx::Begin(s);
    EXPECT_TRUE(tx) << tx.error().Message();
    if (!tx) return largest;
    auto added = insert.Run(*tx, msgs);
    EXPECT_TRUE(added && *added == kPerBatch);
    EXPECT_TRUE(tx->Commit());
    largest = std::max(largest, fileSize(wal));
  }
  return largest;
}

TEST(BackgroundCheckpointTest, TheLogStaysBoundedDuringAndAfterABulkLoad) {
  testutil::TempDir dir;
  auto s = Open(dir / "orvel.db");
  ASSERT_TRUE(s) << s.error().Message();
  const int64_t page = testutil::StoreQuery(s->DB.get()).Int("PRAGMA page_size");
  // Unchecked, 120 batches would leave a log of some 4,000 pages; copied
  // back as it goes, it stays near SQLite's 1,000 pages, and never past
  // 2,000 plus what one batch adds (each message fills a page or two of
  // rows and a few of the index).
  const int64_t bound = (2000 + 300) * page;
  {
    RelaxedMerging bulk(*s);
    EXPECT_LE(commitBatches(*s, 0, 60), bound);
  }
  EXPECT_LE(commitBatches(*s, 60, 60), bound) << "commits copy the log back again after the load";

  testutil::StoreQuery q(s->DB.get());
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages"), 120 * kPerBatch);
  EXPECT_EQ(q.Column("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'word1199'"), 1);
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(fileSize(dir / "orvel.db-wal"), 0);
}

}  // namespace
}  // namespace zc::store
