// The writer under a running collection: counts kept in the run record
// batch by batch, a stop request between messages, and a temp folder that
// cannot take a single byte.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "ingest/writer.h"
#include "store/store.h"
#include "testutil/store_test.h"
#include "testutil/testutil.h"
#include "util/interrupt.h"

namespace zc::ingest {
namespace {

constexpr const char* kSource = "gmail:me@example.com";

store::Message message(int i, size_t body_bytes = 40) {
  store::Message m;
  m.SourceID = kSource;
  m.Direction = "in";
  m.TS = "2025-03-13T09:12:44Z";
  m.From = "alice@example.com";
  m.Subject = "message " + std::to_string(i);
  m.BodyText = "body " + std::to_string(i) + " ";
  for (int w = 0; m.BodyText.size() < body_bytes; ++w)
    m.BodyText += "word" + std::to_string((i * 31 + w) % 5003) + " ";
  m.MessageID = "m" + std::to_string(i) + "@example.com";
  return m;
}

std::string text(store::Store& s, const std::string& sql) {
  return testutil::StoreQuery(s.DB.get()).Column(sql);
}

class WriterRunTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    util::ResetInterrupt();
    testutil::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store::EnsureSource(store_, kSource, "gmail", "file-drop", "", {"me@example.com"}));
  }
  void TearDown() override { util::ResetInterrupt(); }
};

TEST_F(WriterRunTest, EachCommitCarriesTheRunsCountsSoFar) {
  auto run = store::BeginRun(store_, kSource, "in");
  ASSERT_TRUE(run);
  std::vector<std::string> seen;  // the run row as each progress call sees it
  Sink sink(store_, *run, kSource, {}, [&](int64_t, int64_t, int64_t) {
    seen.push_back(text(store_, "SELECT messages_new || '/' || messages_dup FROM collect_runs"));
  });
  const Result& res = sink.Res();
  Writer w(sink);
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(w.Add(message(i)));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(w.Add(message(i)));  // duplicates
  // An open batch is not counted until it commits.
  EXPECT_EQ(text(store_, "SELECT messages_new || '/' || messages_dup FROM collect_runs"), "700/300");
  w.Rollback();
  EXPECT_EQ(seen, (std::vector<std::string>{"500/0", "700/300"}));
  EXPECT_EQ(text(store_, "SELECT (finished_at IS NULL) || status IS NULL FROM collect_runs"), "1");

  ASSERT_TRUE(store::FinishRun(store_, *run, res.New, res.Dup, "ok", ""));
  // After the run no batch touches its record.
  Sink no_run(store_, 0, kSource, {});
  Writer later(no_run);
  for (int i = 2000; i < 2500; ++i) ASSERT_TRUE(later.Add(message(i)));
  EXPECT_EQ(text(store_, "SELECT messages_new || '/' || messages_dup FROM collect_runs"), "700/300");
}

TEST_F(WriterRunTest, AStopRequestRollsTheOpenBatchBack) {
  Sink sink(store_, 0, kSource, {});
  Result& res = sink.Res();
  Writer w(sink);
  for (int i = 0; i < 650; ++i) ASSERT_TRUE(w.Add(message(i)));
  EXPECT_FALSE(util::Interrupted());
  {
    util::InterruptScope scope;
    std::raise(SIGTERM);
    ASSERT_EQ(util::InterruptSignal(), SIGTERM);
    std::raise(SIGHUP);
    EXPECT_EQ(util::InterruptSignal(), SIGTERM) << "the first signal is the one reported";
  }
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the action from before is back";
  auto r = w.Add(message(9999));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "interrupted");
  EXPECT_EQ(sqlite3_get_autocommit(store_.DB.get()), 1) << "no transaction stays open";
  EXPECT_EQ(res.New, 500);
  EXPECT_EQ(text(store_, "SELECT count(*) FROM messages"), "500");
}

// A VFS over the default one that refuses every temporary file as a full
// disk would, leaving the store's own files alone.
sqlite3_vfs* g_base = nullptr;
int g_temp_opens = 0;

int noTempOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  constexpr int kTemp =
      SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB;
  if ((flags & kTemp) != 0 || name == nullptr) {
    ++g_temp_opens;
    return SQLITE_FULL;
  }
  return g_base->xOpen(g_base, name, file, flags, out_flags);
}

TEST(TempFolderTest, AFullTempFolderDoesNotStopTheStore) {
  g_base = sqlite3_vfs_find(nullptr);
  ASSERT_NE(g_base, nullptr);
  static sqlite3_vfs no_temp;
  std::memcpy(&no_temp, g_base, sizeof no_temp);
  no_temp.zName = "zc-no-temp";
  no_temp.xOpen = noTempOpen;
  ASSERT_EQ(sqlite3_vfs_register(&no_temp, 1), SQLITE_OK);

  testutil::TempDir dir;
  {
    auto s = store::Open(dir / "orvel.db");
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(store::EnsureSource(*s, kSource, "gmail", "file-drop", "", {"me@example.com"}));
    Sink sink(*s, 0, kSource, {});
    const Result& res = sink.Res();
    {
      Writer w(sink);
      // Batches of large rows on a store that already holds some: the
      // statement journal of each batch is far beyond what SQLite keeps in
      // memory unless told to.
      for (int i = 0; i < 3000; ++i) {
        auto r = w.Add(message(i, 3000));
        ASSERT_TRUE(r) << i << ": " << r.error().Message();
      }
      auto r = w.Flush();
      ASSERT_TRUE(r) << r.error().Message();
    }
    EXPECT_EQ(res.New, 3000);
    EXPECT_EQ(text(*s, "PRAGMA integrity_check"), "ok");
    ASSERT_TRUE(s->Close());
  }
  sqlite3_vfs_unregister(&no_temp);
  EXPECT_EQ(g_temp_opens, 0) << "no temporary file was even tried";
}

}  // namespace
}  // namespace zc::ingest
