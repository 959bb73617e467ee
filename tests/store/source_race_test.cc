// Registering a new source while another collector registers the same one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zc::store {
namespace {

struct Rival {
  sqlite3* db = nullptr;
  int rc = -1;  // what its insert returned; -1 before it tried
};

// Runs just as the store's own connection starts to insert the source row:
// the rival collector registers the same source in that moment.
int onStatement(unsigned, void* ctx, void* stmt, void*) {
  auto* rival = static_cast<Rival*>(ctx);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (rival->rc == -1 && sql != nullptr && std::strncmp(sql, "INSERT INTO sources", 19) == 0) {
    rival->rc =
        sqlite3_exec(rival->db,
                     "INSERT INTO sources (source_id, kind, channel, display_name, self_addrs, created_at) "
                     "VALUES ('gmail:me@example.com', 'gmail', 'file-drop', '', '[\"me@example.com\"]', "
                     "'2025-01-01T00:00:00Z')",
                     nullptr, nullptr, nullptr);
  }
  return 0;
}

TEST(SourceRaceTest, RegisteringANewSourceIsOneStep) {
  testutil::TempDir dir;
  auto s = Open(dir / "orvel.db");
  ASSERT_TRUE(s) << s.error().Message();
  Rival rival;
  ASSERT_EQ(sqlite3_open((dir / "orvel.db").c_str(), &rival.db), SQLITE_OK);
  sqlite3_trace_v2(s->DB.get(), SQLITE_TRACE_STMT, onStatement, &rival);

  auto own = EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "", {"Me@Example.com"});
  sqlite3_trace_v2(s->DB.get(), 0, nullptr, nullptr);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, std::vector<std::string>{"me@example.com"});
  // The rival had to wait for the registration (it gives up at once here,
  // having no busy timeout) instead of slipping in between look-up and
  // insert.
  EXPECT_EQ(rival.rc, SQLITE_BUSY);
  sqlite3_close(rival.db);

  // The rival, trying again once the registration is done, finds the row.
  auto again = EnsureSource(*s, "gmail:me@example.com", "gmail", "file-drop", "", {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, std::vector<std::string>{"me@example.com"});
}

}  // namespace
}  // namespace zc::store
