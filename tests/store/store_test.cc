/*
 * Tests a mail store kept in one SQLite file: how it is opened, upgraded and closed, who may read
 * its files, and how sources, messages, runs and per-source figures are recorded. A test typically
 * changes a store through its functions and then looks at the file over a separate connection,
 * which sees only what was committed. Older or damaged states are made with plain SQL on the file,
 * followed by a new Open, because upgrades and the closing of abandoned runs happen there.
 * Connections a test opens itself must be gone before the store is closed, or the file stays in
 * WAL mode.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "store/insert_batch.h"
#include "testutil/testutil.h"

namespace zc::store {
namespace {

using testutil::Exists;
using testutil::TempDir;

// Uses EXPECT because gtest's ASSERT macros can only return from functions without a value. After
// a failure the caller gets an empty Store and goes on running.
Store MustOpen(const std::string& path) {
  auto s = Open(path);
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? std::move(*s) : Store{};
}

// Runs a query on a separate connection and returns the first column of
// every row, joined by "\n".
std::string Query(const std::string& path, const std::string& sql) {
  // Being another connection, it cannot see a transaction the store still has open; callers commit
  // first.
  return testutil::StoreQuery(path).Column(sql);
}

// Runs statements on a separate read-write connection.
void Change(const std::string& path, const std::string& sql) {
  // ASSERT leaves only this helper, not the calling test. The flags lack SQLITE_OPEN_CREATE, so a
  // wrong path is an error and does not make a new file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Db owns the handle and closes it at the end of the scope, so no extra connection is left when
  // the test closes or reopens the store.
  Db db(raw);
  char* msg = nullptr;
  // All statements in the string run in turn, stopping at the first error. On success msg stays
  // null, which sqlite3_free accepts.
  EXPECT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
}

TEST(OpenTest, CreatesFolderAndSchemaAndLeavesOneFileAfterClose) {
  TempDir tmp;
  const std::string path = tmp / "a/b/orvel.db";
  Store s = MustOpen(path);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0700 & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // umask of 022 the expected mode is 0700 & ~022 = 0700.
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  ASSERT_TRUE(s.Close());
  // In LIKE an underscore stands for any one character, so 'messages_fts_%' needs at least one
  // character more than the table's own name: the index's shadow tables are left out while
  // messages_fts itself is listed. The second pattern hides SQLite's automatic indexes.
  EXPECT_EQ(
      Query(path,
            "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'messages_fts_%' "
            "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
      "table collect_run_owners\ntable collect_runs\nindex idx_messages_source\nindex idx_messages_thread\n"
      "index idx_messages_ts\n"
      "table messages\ntrigger messages_ad\ntrigger messages_ai\ntrigger messages_figures_ad\n"
      "trigger messages_figures_ai\ntrigger messages_figures_au\ntable messages_fts\n"
      "table schema_meta\ntable source_figures\ntable sources\ntable store_mark_ctimes\ntable store_marks");
  EXPECT_EQ(Query(path, "SELECT key || '=' || value FROM schema_meta"), "schema_version=2");
  EXPECT_FALSE(Exists(path + "-wal"));
  EXPECT_FALSE(Exists(path + "-shm"));
  // WAL mode is recorded in the file and would outlast the connection, so reading "delete" here
  // shows that Close switched the store back to a single file.
  EXPECT_EQ(Query(path, "PRAGMA journal_mode"), "delete");

  // Reopening keeps rows and the single version row.
  Store again = MustOpen(path);
  ASSERT_TRUE(EnsureSource(again, "gmail:a@x.org", "gmail", "file-drop", "", {"a@x.org"}));
  ASSERT_TRUE(again.Close());
  Store third = MustOpen(path);
  ASSERT_TRUE(third.Close());
  EXPECT_EQ(Query(path, "SELECT COUNT(*) FROM schema_meta"), "1");
  EXPECT_EQ(Query(path, "SELECT source_id FROM sources"), "gmail:a@x.org");
}

// The page size recorded in a database file's header (bytes 16-17, big
// endian; 1 stands for 65536).
int headerPageSize(const std::string& path) {
  const std::string head = testutil::ReadFile(path).substr(0, 100);
  if (head.size() < 18) return 0;
  // The casts keep a byte of 0x80 or more from turning negative where char is signed. The bytes
  // 0x10 0x00 give 16 << 8 = 4096. A file too short to hold the field gave 0 above.
  int v = (static_cast<unsigned char>(head[16]) << 8) | static_cast<unsigned char>(head[17]);
  return v == 1 ? 65536 : v;
}

TEST(OpenTest, NewStoresGetTheChosenPageSizeExistingOnesKeepTheirs) {
  TempDir tmp;
  // Made as an earlier version of this program would, with its version row
  // and a table of its own.
  auto make = [&](const std::string& name, int page_size, const char* journal) {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(name.c_str(), &raw), SQLITE_OK);
    Db db(raw);
    const std::string sql = "PRAGMA page_size = " + std::to_string(page_size) +
                            "; PRAGMA journal_mode = " + journal +
                            "; CREATE TABLE kept(x); INSERT INTO kept VALUES ('row');"
                            "CREATE TABLE schema_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                            "INSERT INTO schema_meta VALUES ('schema_version', '1');";
    EXPECT_TRUE(Exec(db.get(), sql.c_str()));
  };
  make(tmp / "old-4k.db", 4096, "DELETE");
  make(tmp / "wal-8k.db", 8192, "WAL");
  make(tmp / "big-64k.db", 65536, "DELETE");
  testutil::WriteFile(tmp / "empty.db", "");  // nothing in it yet: new

  struct Case {
    std::string file;
    int want;
    bool has_row;
  };
  // The new and the empty file get kPageSize, while the three files that already hold tables must
  // keep 4096, 8192 and 65536. 65536 is also the size that the header cannot hold as a plain
  // number.
  const Case cases[] = {
      {"new.db", kPageSize, false}, {"empty.db", kPageSize, false}, {"old-4k.db", 4096, true},
      {"wal-8k.db", 8192, true},    {"big-64k.db", 65536, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = tmp / c.file;
    Store s = MustOpen(path);
    ASSERT_TRUE(EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "", {"a@x.org"}));
    ASSERT_TRUE(s.Close());
    // The size is read once from the raw header and once through SQLite, and the added source
    // shows that a store with a foreign page size can be written as well as read.
    EXPECT_EQ(headerPageSize(path), c.want);
    EXPECT_EQ(Query(path, "PRAGMA page_size"), std::to_string(c.want));
    EXPECT_EQ(Query(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Query(path, "SELECT source_id FROM sources"), "gmail:a@x.org");
    if (c.has_row) {
      EXPECT_EQ(Query(path, "SELECT x FROM kept"), "row");
    }
  }
  // The page cache is bounded in bytes, whatever the page size.
  Store s = MustOpen(tmp / "new.db");
  // The cache size is a setting of the connection, so it is asked on the store's own handle; Query
  // would report that of another one.
  auto st = Prepare(s.DB.get(), "PRAGMA cache_size");
  ASSERT_TRUE(st);
  ASSERT_EQ(sqlite3_step(st->get()), SQLITE_ROW);
  // A negative cache_size counts KiB instead of pages: -2000 is 2000 KiB for any page size.
  EXPECT_EQ(sqlite3_column_int(st->get(), 0), -2000);
}

TEST(OpenTest, FailuresNameTheStep) {
  TempDir tmp;
  testutil::WriteFile(tmp / "not-a-db", std::string(4096, 'x'));
  testutil::WriteFile(tmp / "file", "x");
  ASSERT_EQ(mkdir((tmp / "folder").c_str(), 0755), 0);
  struct Case {
    std::string path, prefix;
  };
  // The last path has a plain file where a folder is needed, so it already fails at making the
  // folder, before SQLite is involved.
  const Case cases[] = {
      {tmp / "folder", tmp / "folder" + " is not a Zelvar store"},
      {tmp / "not-a-db", tmp / "not-a-db" + " is not a Zelvar store"},
      {tmp / "file/orvel.db", "create store dir: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = Open(c.path);
    ASSERT_FALSE(s);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The rest
    // of the message may hold the system's own words and is not compared.
    EXPECT_EQ(s.error().Message().rfind(c.prefix, 0), 0u) << s.error().Message();
    EXPECT_GE(s.error().Message().size(), c.prefix.size());
  }
  // The file that is not a database is left as it was.
  EXPECT_EQ(testutil::ReadFile(tmp / "not-a-db"), std::string(4096, 'x'));
}

// The mode bits of the file at `path`.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits but keeps set-id and sticky bits, so an unexpected one of
  // those would show up as well.
  return st.st_mode & 07777;
}

TEST(OpenTest, StoreAndSideFilesAreTheUsersAlone) {
  TempDir tmp;
  const mode_t old_mask = umask(0);  // what the store sets, not what the umask leaves
  const std::string path = tmp / "new/orvel.db";
  Store s = MustOpen(path);
  // A write makes sure that the log and its index exist, so that their modes can be checked while
  // the store is open.
  ASSERT_TRUE(EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "", {"a@x.org"}));
  EXPECT_EQ(modeOf(tmp / "new"), 0700u);
  for (const char* f : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path + f), 0600u) << f;
  ASSERT_TRUE(s.Close());
  // A store of the user's own with a looser mode is narrowed.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  Store again = MustOpen(path);
  // Checked before Close, so it is opening that narrows the mode from 0644 to 0600.
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_TRUE(again.Close());
  // The umask belongs to the whole process; left at 0 it would loosen the files made by later
  // tests.
  umask(old_mask);
}

// What another local user could plant at the store's name or its side
// files' names is refused before anything is read or written.
TEST(OpenTest, RefusesFilesOthersCouldUseToReadTheMail) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    const char* file;  // "" for the store itself
    std::function<void(const std::string&)> plant;
    bool needs_root;  // only the super-user can give a file away
    const char* error;
  };
  // Each plant function gets the path of the file named in its case and creates it there before
  // the store is opened. In the first case the link's target does not exist, so opening through
  // the link would create it; the check for .elsewhere below would then fail.
  const Case cases[] = {
      {"the store is a link", "",
       [](const std::string& p) { ASSERT_EQ(symlink((p + ".elsewhere").c_str(), p.c_str()), 0); }, false,
       "it is a symbolic link"},
      {"an empty store of another user", "",
       [&](const std::string& p) {
         testutil::WriteFile(p, "");
         // lchown acts on the name itself and would not follow a link.
         ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
       },
       true, "it belongs to another user (uid 65534)"},
      {"a store others may write", "",
       [](const std::string& p) {
         testutil::WriteFile(p, "");
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
       },
       false, "other users may write to it (mode 0666)"},
      {"a log others may write", "-wal",
       [](const std::string& p) {
         testutil::WriteFile(p, "");
         ASSERT_EQ(chmod(p.c_str(), 0666), 0);
       },
       false, "other users may write to it (mode 0666)"},
      {"an index of another user", "-shm",
       [&](const std::string& p) {
         testutil::WriteFile(p, "");
         ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0);
       },
       true, "it belongs to another user (uid 65534)"},
      {"a journal that is a link", "-journal",
       [](const std::string& p) { ASSERT_EQ(symlink("/tmp/elsewhere", p.c_str()), 0); }, false,
       "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user needs root, so for other users those cases are passed over and
    // the remaining ones still run.
    if (c.needs_root && geteuid() != 0) continue;
    TempDir tmp;
    const std::string path = tmp / "orvel.db";
    const std::string planted = path + c.file;
    c.plant(planted);
    auto s = Open(path);
    ASSERT_FALSE(s);
    // The message must name the file that was planted, which for a side file is not the path given
    // to Open.
    EXPECT_EQ(s.error().Message().rfind("refusing " + planted + ": " + c.error, 0), 0u)
        << s.error().Message();
    EXPECT_FALSE(Exists(path + ".elsewhere"));
    // With only a side file planted, the store does not exist yet. It must still be missing
    // afterwards, which shows that the side files are checked before the store is created.
    if (*c.file != '\0') {
      EXPECT_FALSE(Exists(path)) << "nothing made";
    }
  }
}

TEST(DefaultDBPathTest, UnderHome) {
  const char* old = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old != nullptr ? old : "";
  // The trailing slash must not show up as a double slash in the result.
  setenv("HOME", "/Users/me/", 1);
  auto p = DefaultDBPath();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/Users/me/Library/Application Support/Zelvar/orvel.db");
  // An empty HOME is reported just like one that is not set.
  setenv("HOME", "", 1);
  p = DefaultDBPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "$HOME is not defined");
  setenv("HOME", saved.c_str(), 1);
}

TEST(EnsureSourceTest, RegistersChecksAndReplacesAddresses) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);
  using List = std::vector<std::string>;

  // Blank entries are dropped first, so this counts as giving no address at all. A new source is
  // then refused and leaves no row behind.
  auto missing = EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "", {" ", ""});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "source \"gmail:a@x.org\" is new: pass --self with your own address(es) so direction (in/out) "
            "can be inferred");
  EXPECT_EQ(Query(path, "SELECT COUNT(*) FROM sources"), "0");

  // Addresses are trimmed and put in lower case before they are stored; the bytes c2 a0 are a
  // no-break space, which is trimmed like a plain one. The empty entry disappears, leaving two of
  // three.
  auto made =
      EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "Me", {"  A@X.Org\xc2\xa0", "", "b@y.org"});
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (List{"a@x.org", "b@y.org"}));
  EXPECT_EQ(
      Query(path, "SELECT kind || '|' || channel || '|' || display_name || '|' || self_addrs FROM sources"),
      R"(gmail|file-drop|Me|["a@x.org","b@y.org"])");

  // Known source, nothing given: the stored list exactly as stored.
  ASSERT_EQ(
      sqlite3_exec(s.DB.get(), R"(UPDATE sources SET self_addrs='["Me@X.org"]')", nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto stored = EnsureSource(s, "gmail:a@x.org", "outlook", "local-store", "Other", {});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, List{"Me@X.org"});

  // Given again: replaces the list whole; kind and name never change.
  auto replaced = EnsureSource(s, "gmail:a@x.org", "outlook", "local-store", "Other", {"c@z.org"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, List{"c@z.org"});
  EXPECT_EQ(Query(path, "SELECT kind || '|' || display_name || '|' || self_addrs FROM sources"),
            R"(gmail|Me|["c@z.org"])");

  struct Case {
    const char* stored;
    std::string want;
  };
  // NULL, an empty text, JSON null and an empty list all mean that no addresses are known. Text
  // that is not JSON, and a JSON list whose items are not strings, are reported as corrupt
  // instead.
  const Case cases[] = {
      {"NULL", "source \"gmail:a@x.org\" has no self addresses on record: pass --self"},
      {"''", "source \"gmail:a@x.org\" has no self addresses on record: pass --self"},
      {"'null'", "source \"gmail:a@x.org\" has no self addresses on record: pass --self"},
      {"'[]'", "source \"gmail:a@x.org\" has no self addresses on record: pass --self"},
      {"'{oops'", "stored self_addrs for \"gmail:a@x.org\" are corrupt: "},
      {"'[1,2]'", "stored self_addrs for \"gmail:a@x.org\" are corrupt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string sql = std::string("UPDATE sources SET self_addrs = ") + c.stored;
    ASSERT_EQ(sqlite3_exec(s.DB.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    auto r = EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "", {});
    ASSERT_FALSE(r);
    // Only the start is compared, since for corrupt values details of the problem follow the
    // colon.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
  }
  ASSERT_TRUE(s.Close());
}

// The expected ids are written out because stores already hold such ids: if their derivation
// changed, messages collected again would no longer be recognized as duplicates. The second
// message has no Message-ID, so its id comes from its content, and one more character in the body
// has to change it.
TEST(MessageTest, IdFollowsMessageIdOrContent) {
  Message m;
  m.SourceID = "gmail:a@x.org";
  m.MessageID = "abc@host.example";
  m.TS = "2025-03-13T09:12:44+01:00";
  EXPECT_EQ(m.ID(), "abb540c3336fb1b63a974e48ae860601648ab20b3f716a2d808a7932ff271882");

  Message c;
  c.SourceID = "gmail:a@x.org";
  c.BodyText = "hello body";
  c.From = "bob@x.org";
  c.Subject = "Hi";
  EXPECT_EQ(c.ID(), "e4778498ce5f1328853aa34410bd8983c9cc13c06dd69096b01a579039dc43e9");
  Message changed = c;
  changed.BodyText = "hello body!";
  EXPECT_NE(changed.ID(), c.ID());
}

TEST(InsertTest, NewThenDuplicateAndIndexFollowsRows) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);
  Message m;
  m.SourceID = "gmail:a@x.org";
  m.Direction = "in";
  m.Subject = "Quarterly zebra report";
  m.BodyText = "body";
  m.AttachmentNames = {};
  // Neither message has a Message-ID, so they are told apart by content.
  Message att = m;
  att.Subject = "with files";
  att.HasAttachments = true;
  att.AttachmentNames = {"Q&A.pdf", ""};

  {
    auto tx = Tx::Begin(s);
    ASSERT_TRUE(tx);
    auto first = InsertMany(tx->store(), 1).Run(*tx, {&m, 1});
    auto second = InsertMany(tx->store(), 1).Run(*tx, {&m, 1});
    auto third = InsertMany(tx->store(), 1).Run(*tx, {&att, 1});
    ASSERT_TRUE(first && second && third);
    // Run returns how many rows it added, read here as true or false: 1 for the new message, 0 for
    // its repeat, 1 for the one with attachments.
    EXPECT_TRUE(*first);
    EXPECT_FALSE(*second);
    EXPECT_TRUE(*third);
    ASSERT_TRUE(tx->Commit());
  }
  {
    // A rolled-back batch leaves nothing.
    auto tx = Tx::Begin(s);
    ASSERT_TRUE(tx);
    Message other = m;
    other.Subject = "never stored";
    ASSERT_TRUE(InsertMany(tx->store(), 1).Run(*tx, {&other, 1}));
  }
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(Query(path, "SELECT COUNT(*) FROM messages"), "2");
  EXPECT_EQ(Query(path,
                  "SELECT to_addrs || cc_addrs || attachment_names || has_attachments || '|' || ts || '|' "
                  "|| from_addr FROM messages ORDER BY rowid"),
            "[][][]0||\n[][][\"Q\\u0026A.pdf\",\"\"]1||");
  // The index must use the same rowid as the message, since that is what ties a hit to its row.
  EXPECT_EQ(Query(path, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'zebra'"),
            Query(path, "SELECT rowid FROM messages WHERE subject LIKE '%zebra%'"));

  Store again = MustOpen(path);
  // The row is deleted with plain SQL, without the store's functions, so only the triggers in the
  // file can remove it from the index.
  ASSERT_EQ(sqlite3_exec(again.DB.get(), "DELETE FROM messages WHERE subject LIKE '%zebra%'", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(again.Close());
  EXPECT_EQ(Query(path, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'zebra'"), "0");
}

TEST(RunsTest, BeginFinishAndStatus) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);

  auto empty = ReadStatus(s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Messages, 0);
  EXPECT_EQ(empty->FTSRows, 0);
  EXPECT_TRUE(empty->Sources.empty());
  EXPECT_EQ(empty->Path, path);

  // Registered in reverse order; listed by id.
  ASSERT_TRUE(EnsureSource(s, "z:b", "gmail", "file-drop", "", {"b@x.org"}));
  ASSERT_TRUE(EnsureSource(s, "a:a", "outlook", "file-drop", "", {"a@x.org"}));
  auto r1 = BeginRun(s, "z:b", "/tmp/x.mbox#sha256:00");
  ASSERT_TRUE(r1);
  ASSERT_TRUE(FinishRun(s, *r1, 3, 1, "ok", ""));
  auto r2 = BeginRun(s, "z:b", "again");
  ASSERT_TRUE(r2);
  EXPECT_GT(*r2, *r1);
  // Finishing an unknown run is not an error.
  ASSERT_TRUE(FinishRun(s, 9999, 1, 1, "ok", ""));  // no such run: nothing happens

  auto tx = Tx::Begin(s);
  ASSERT_TRUE(tx);
  struct Row {
    const char* dir;
    const char* ts;
    const char* thread;
  };
  // The expected figures follow from these rows: three in and one out, two with a time, and the
  // thread keys "t1", "t1", "" and "", which make two threads.
  for (const Row& row : {Row{"in", "2025-01-02T00:00:00Z", "t1"}, Row{"in", "", "t1"},
                         Row{"out", "2024-12-31T23:00:00-05:00", ""}, Row{"in", "", ""}}) {
    Message m;
    m.SourceID = "z:b";
    m.Direction = row.dir;
    m.TS = row.ts;
    m.ThreadKey = row.thread;
    m.Subject = std::string(row.dir) + row.ts + row.thread + std::to_string(rand());
    ASSERT_TRUE(InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
  }
  ASSERT_TRUE(tx->Commit());

  auto st = ReadStatus(s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Messages, 4);
  EXPECT_EQ(st->FTSRows, 4);
  ASSERT_EQ(st->Sources.size(), 2u);
  const SourceStatus& a = st->Sources[0];
  EXPECT_EQ(a.SourceID, "a:a");
  EXPECT_EQ(a.Kind, "outlook");
  // Counts are not negative, so a sum of 0 means that each one is 0. The joined texts on the next
  // line work the same way.
  EXPECT_EQ(a.In + a.Out + a.Threads, 0);
  EXPECT_EQ(a.FirstTS + a.LastTS + a.LastRunAt + a.LastRunOK, "");
  const SourceStatus& b = st->Sources[1];
  EXPECT_EQ(b.SourceID, "z:b");
  EXPECT_EQ(b.In, 3);
  EXPECT_EQ(b.Out, 1);
  // As text, an empty time would sort before any date. The two rows without a time must therefore
  // be left out, or the first time would be empty.
  EXPECT_EQ(b.FirstTS, "2024-12-31T23:00:00-05:00");  // compared as text
  EXPECT_EQ(b.LastTS, "2025-01-02T00:00:00Z");
  EXPECT_EQ(b.Threads, 2);  // "t1" and the empty key
  // The second run has not been finished yet, so it is the latest one and shows as running,
  // although the first run ended with "ok".
  EXPECT_EQ(b.LastRunOK, "running");
  EXPECT_EQ(b.LastRunAt,
            Query(path, "SELECT started_at FROM collect_runs WHERE run_id = " + std::to_string(*r2)));

  ASSERT_TRUE(FinishRun(s, *r2, 0, 4, "partial", "parse at offset 7: malformed header line: x"));
  ASSERT_TRUE(s.Close());
  // An empty error text is stored as NULL, while a given one is kept as it is.
  EXPECT_EQ(Query(path,
                  "SELECT status || '|' || messages_new || '|' || messages_dup || '|' || "
                  "COALESCE(error, 'NULL') FROM collect_runs ORDER BY run_id"),
            "ok|3|1|NULL\npartial|0|4|parse at offset 7: malformed header line: x");
  // A UTC time to the second, such as 2025-01-01T00:00:00Z, has 20 characters.
  EXPECT_EQ(Query(path, "SELECT finished_at FROM collect_runs WHERE run_id = 1").size(), 20u);
}

// The summary's text, field by field.
std::string shown(const Status& st) {
  // Joining all fields into one text lets two summaries be compared at once, and a failure shows
  // both in full.
  std::string out = st.Path + "|" + std::to_string(st.Messages) + "|" + std::to_string(st.FTSRows);
  for (const SourceStatus& x : st.Sources) {
    out += "\n" + x.SourceID + "|" + x.Kind + "|" + x.Channel + "|" + std::to_string(x.In) + "|" +
           std::to_string(x.Out) + "|" + x.FirstTS + "|" + x.LastTS + "|" + std::to_string(x.Threads) + "|" +
           x.LastRunAt + "|" + x.LastRunOK;
  }
  return out;
}

// The summary as the counting query gives it: read while the kept figures
// are out of sight (a store of the first version looks so).
std::string counted(Store& s) {
  // Dropping a table is part of the transaction in SQLite. ReadStatus on this same connection
  // finds no figures table and has to count; the rollback then brings the table back with its
  // contents. The rollback must come before any return, or the store would be left inside an open
  // transaction.
  EXPECT_EQ(sqlite3_exec(s.DB.get(), "BEGIN; DROP TABLE source_figures", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto st = ReadStatus(s);
  EXPECT_EQ(sqlite3_exec(s.DB.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  return st ? shown(*st) : st.error().Message();
}

TEST(FiguresTest, KeptExactThroughEveryChangeAndCountedForAnOlderStore) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);
  // "c:none" never gets a message, so the summary must also agree for a source without any
  // figures.
  for (const char* id : {"b:b", "a:a", "c:none"}) {
    ASSERT_TRUE(EnsureSource(s, id, "gmail", "file-drop", "", {"me@x.org"}));
  }
  ASSERT_TRUE(BeginRun(s, "a:a", "x"));
  struct Row {
    const char* source;
    const char* dir;
    const char* ts;
    const char* thread;
  };
  const std::vector<Row> batch{
      {"a:a", "in", "2025-01-02T00:00:00Z", "t1"},      {"a:a", "in", "", "t1"},
      {"a:a", "out", "2024-12-31T23:00:00-05:00", ""},  {"a:a", "in", "", ""},
      {"a:a", "in", "2023-05-05T10:00:00+02:00", "t2"}, {"a:a", "out", "2026-01-01T00:00:00Z", "t3"},
      {"b:b", "in", "2020-01-01T00:00:00Z", "t1"},      {"b:b", "out", "2021-01-01T00:00:00Z", "t9"},
  };
  // Without commit the transaction is rolled back when tx goes out of scope, and the figures must
  // go back together with the rows.
  auto insert = [&](const std::vector<Row>& rows, bool commit) {
    auto tx = Tx::Begin(s);
    ASSERT_TRUE(tx);
    for (const Row& r : rows) {
      Message m;
      m.SourceID = r.source;
      m.Direction = r.dir;
      m.TS = r.ts;
      m.ThreadKey = r.thread;
      // The id is built from the row's own fields, so inserting the same batch again gives only
      // duplicates.
      m.MessageID = std::string(r.source) + r.dir + r.ts + r.thread;
      ASSERT_TRUE(InsertMany(tx->store(), 1).Run(*tx, {&m, 1}));
    }
    if (commit) {
      ASSERT_TRUE(tx->Commit());
    }
  };
  // Returns a function that runs the text later, when its step comes up. Only the pointer is kept,
  // which is fine for string literals, as they last as long as the program.
  auto sql = [&](const char* text) {
    return [&s, text] {
      ASSERT_EQ(sqlite3_exec(s.DB.get(), text, nullptr, nullptr, nullptr), SQLITE_OK) << text;
    };
  };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  // The steps build on each other, so their order matters. Deletions are the hard part, because
  // adding and subtracting is not enough for them. Once the rows of 2000 and 2026 are gone, the
  // first time of "a:a" must become the one of 2023 and the last the one of 2025, both found among
  // the rows left. A thread may only stop counting when its last row goes.
  const Step steps[] = {
      {"a first batch", [&] { insert(batch, true); }},
      {"the same batch again: all duplicates", [&] { insert(batch, true); }},
      {"a batch rolled back",
       [&] {
         insert({{"a:a", "in", "2030-01-01T00:00:00Z", "t7"}}, false);
       }},
      {"a row without a thread key",
       sql("INSERT INTO messages (id, source_id, direction, ts, thread_key, collected_at) "
           "VALUES ('n1', 'a:a', 'in', '2000-01-01T00:00:00Z', NULL, 'x')")},
      {"the earliest and the latest row deleted",
       sql("DELETE FROM messages WHERE ts IN ('2000-01-01T00:00:00Z', '2026-01-01T00:00:00Z')")},
      {"the last rows of a thread deleted",
       sql("DELETE FROM messages WHERE thread_key = 't1' AND source_id = 'a:a'")},
      {"a row moved to another source, turned and re-dated",
       sql("UPDATE messages SET source_id = 'b:b', direction = 'out', ts = '2029-01-01T00:00:00Z', "
           "thread_key = 't2' WHERE ts = '2023-05-05T10:00:00+02:00'")},
      {"a thread key changed in place", sql("UPDATE messages SET thread_key = 'tx' WHERE thread_key = 't9'")},
      {"a row of a source nobody registered",
       sql("INSERT INTO messages (id, source_id, direction, ts, thread_key, collected_at) "
           "VALUES ('n2', 'z:stray', 'out', '', 'k', 'x')")},
      {"every row of a source deleted", sql("DELETE FROM messages WHERE source_id = 'b:b'")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    testutil::StoreQuery q(s.DB.get());
    // Two checks follow each step: the kept figures against a count of the rows, and the summary
    // read with the figures against the one read without them.
    EXPECT_EQ(testutil::FiguresVsCount(q), "");
    auto st = ReadStatus(s);
    ASSERT_TRUE(st);
    EXPECT_EQ(shown(*st), counted(s));
  }

  // A store of the first version: no figures, no triggers. Opening it
  // upgrades it in place and counts its figures once.
  ASSERT_EQ(sqlite3_exec(s.DB.get(),
                         "DROP TRIGGER messages_figures_ai; DROP TRIGGER messages_figures_ad; "
                         "DROP TRIGGER messages_figures_au; DROP TABLE source_figures; "
                         "UPDATE schema_meta SET value = '1' WHERE key = 'schema_version'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  insert({{"a:a", "in", "2031-01-01T00:00:00Z", "t8"}}, true);  // counted only by the upgrade
  auto before = ReadStatus(s);
  ASSERT_TRUE(before);
  ASSERT_TRUE(s.Close());
  Store again = MustOpen(path);
  EXPECT_EQ(Query(path, "SELECT value FROM schema_meta WHERE key = 'schema_version'"), "2");
  testutil::StoreQuery q(again.DB.get());
  EXPECT_EQ(testutil::FiguresVsCount(q), "");
  // By now "b:b" has lost its rows and "c:none" never had any. That leaves "a:a" and the
  // unregistered "z:stray".
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM source_figures"), 2);
  auto after = ReadStatus(again);
  ASSERT_TRUE(after);
  // The first summary was counted from the rows, the second comes from the figures made by the
  // upgrade; a reader must not notice the change.
  EXPECT_EQ(shown(*after), shown(*before));
  ASSERT_TRUE(again.Close());
  // Opening again counts nothing twice.
  Store third = MustOpen(path);
  testutil::StoreQuery q3(third.DB.get());
  EXPECT_EQ(testutil::FiguresVsCount(q3), "");
  ASSERT_TRUE(third.Close());
}

TEST(RunsTest, ErrorTextIsStoredReadableAndShort) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);
  ASSERT_TRUE(EnsureSource(s, "z:b", "gmail", "file-drop", "", {"b@x.org"}));
  struct Case {
    std::string in, want;
  };
  // Valid UTF-8 and tabs stay, stray bytes become U+FFFD, and control characters are written out
  // as escapes, so the line end \r\n becomes the text \x0d\x0a. A long text is cut to
  // kRunErrorBytes, with the ellipsis added on top. A two-byte character that would cross the
  // limit is dropped whole, not split. Some literals are in two parts because a hex escape would
  // otherwise swallow the letters after it.
  const Case cases[] = {
      {"caf\xc3\xa9 \xe2\x86\x92 a\tb", "caf\xc3\xa9 \xe2\x86\x92 a\tb"},
      {"stray \x9b"
       "byte\xff",
       "stray \xef\xbf\xbd"
       "byte\xef\xbf\xbd"},  // U+FFFD for each
      {"\x1b]0;title\x07 \x1b[2J\r\n", R"(\x1b]0;title\x07 \x1b[2J\x0d\x0a)"},
      {"\xc2\x9b"
       "6n\x7f",
       R"(\u009b6n\x7f)"},
      {std::string(3000, 'x'), std::string(kRunErrorBytes, 'x') + "\xe2\x80\xa6"},
      {std::string(kRunErrorBytes - 1, 'x') + "\xc3\xa9",
       std::string(kRunErrorBytes - 1, 'x') + "\xe2\x80\xa6"},
      {"", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 40));
    auto run = BeginRun(s, "z:b", "in");
    ASSERT_TRUE(run);
    ASSERT_TRUE(FinishRun(s, *run, 0, 0, "partial", c.in));
    EXPECT_EQ(Query(path, "SELECT COALESCE(error, 'NULL') FROM collect_runs WHERE run_id = " +
                              std::to_string(*run)),
              c.want);
  }
  ASSERT_TRUE(s.Close());
}

TEST(LockTest, WriterWaitsForAnotherProcessThenReportsBusy) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);
  ASSERT_TRUE(EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "", {"a@x.org"}));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Db other(raw);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. SQLite's
  // locks also hold between two connections of one process, so no second process is needed.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  const auto start = std::chrono::steady_clock::now();
  auto run = BeginRun(s, "gmail:a@x.org", "x");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().Message().find("locked"), std::string::npos) << run.error().Message();
  // Shows that the store kept trying for several seconds before it gave up. Only a lower bound is
  // checked, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));

  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_TRUE(BeginRun(s, "gmail:a@x.org", "x"));
  other.reset();  // a connection still open would keep the store in WAL mode
  ASSERT_TRUE(s.Close());
}

// A second connection commits a write while the first is inside its own
// transaction: the first one's snapshot is stale, so its write fails with
// a BUSY that no busy handler waits for. An opening step is tried again
// after the rollback, and the retry succeeds.
TEST(LockTest, OpeningStepIsTriedAgainAfterABusyInsideItsTransaction) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);  // in WAL mode while open
  Change(path, "CREATE TABLE t (x)");

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Db other(raw);
  // other_writes(): the second connection writes and commits, once.
  struct Writer {
    sqlite3* db;
    int calls = 0;
  } writer{other.get()};
  // The function is registered on the store's connection but writes through the other one. This
  // places the rival's commit at an exact point inside the store's transaction, without threads or
  // timing.
  ASSERT_EQ(sqlite3_create_function(
                s.DB.get(), "other_writes", 0, SQLITE_UTF8, &writer,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  auto* w = static_cast<Writer*>(sqlite3_user_data(ctx));
                  // Only the first call writes. If the retry met another commit as well, it would
                  // fail in the same way.
                  if (w->calls++ == 0)
                    sqlite3_exec(w->db, "INSERT INTO t VALUES ('other')", nullptr, nullptr, nullptr);
                  sqlite3_result_int(ctx, 0);
                },
                nullptr, nullptr),
            SQLITE_OK);

  // BEGIN alone takes no snapshot; reading sqlite_master does. The function then runs while that
  // snapshot is held, so the INSERT after it finds a newer commit and gets the BUSY. LIMIT 1 makes
  // it one call for each try.
  auto r = ExecWaiting(
      s.DB.get(),
      "BEGIN; SELECT other_writes() FROM sqlite_master LIMIT 1; INSERT INTO t VALUES ('mine'); COMMIT;",
      5000);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(writer.calls, 2);  // the first try met the BUSY, the second went through
  // Autocommit is on again only when no transaction is left open.
  EXPECT_NE(sqlite3_get_autocommit(s.DB.get()), 0);
  other.reset();
  ASSERT_TRUE(s.Close());
  // "mine" is there once: the failed try left nothing behind, and the retry ran the whole text
  // from BEGIN.
  EXPECT_EQ(Query(path, "SELECT x FROM t ORDER BY x"), "mine\nother");
}

TEST(LockTest, FinishingARunWaitsLongerThanABatch) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  Store s = MustOpen(path);
  auto run = BeginRun(s, "gmail:a@x.org", "x");
  ASSERT_TRUE(run);

  // Another writer holds the store past a batch's wait, then lets go.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  Db other(raw);
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The thread uses the other connection while this one waits in FinishRun. It has to be joined
  // before that connection is closed, and a std::thread destroyed without a join would end the
  // program.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  });
  auto finished = FinishRun(s, *run, 0, 0, "failed", "begin tx: database is locked");
  release.join();
  EXPECT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(Query(path, "SELECT status || '|' || (finished_at IS NOT NULL) FROM collect_runs"), "failed|1");
  // A finished run needs no owner any more, so its owner row is removed with it.
  EXPECT_EQ(Query(path, "SELECT count(*) FROM collect_run_owners"), "0");
  other.reset();
  ASSERT_TRUE(s.Close());
}

TEST(RunsTest, RunsOfProcessesThatAreGoneAreClosedAsInterrupted) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  // A process id that no longer names a process: a child that has ended
  // and been reaped.
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  // _exit ends the child at once, without running exit handlers or flushing output buffers copied
  // from the parent.
  if (gone == 0) _exit(0);
  // Until it is reaped, an ended child still holds its process id, so the wait is needed for the
  // id to be free.
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  {
    Store s = MustOpen(path);
    // Run ids start at 1, so "run0" has id 1 and "run3" has id 4; the statements below use the
    // ids.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(BeginRun(s, "gmail:a@x.org", "run" + std::to_string(i)));
    ASSERT_TRUE(s.Close());
  }
  const std::string boot = Query(path, "SELECT boot_id FROM collect_run_owners WHERE run_id = 1");
  EXPECT_FALSE(boot.empty());
  // run0: this process, alive; run1: a process that is gone; run2: an
  // earlier boot; run3: an older build's run, without a trace.
  Change(path, "UPDATE collect_run_owners SET pid = " + std::to_string(gone) +
                   " WHERE run_id = 2; UPDATE collect_run_owners SET boot_id = 'earlier' WHERE run_id = 3;"
                   "DELETE FROM collect_run_owners WHERE run_id = 4");
  // Opening is what closes off the abandoned runs; nothing else is done with the store before the
  // check.
  Store s = MustOpen(path);
  ASSERT_TRUE(s.Close());
  // A run is closed only when its owner is known to be gone. The live one stays open, and so does
  // the one without an owner row, since nothing tells whether it has ended.
  EXPECT_EQ(Query(path,
                  "SELECT input_ref || '|' || COALESCE(status, 'running') || '|' || COALESCE(error, '') "
                  "FROM collect_runs ORDER BY run_id"),
            "run0|running|\nrun1|failed|interrupted\nrun2|failed|interrupted\nrun3|running|");
}

// Read-only looks (status, diagnose, the schedule's last run) tell a run
// whose collector is gone from one still running, without writing.
TEST(RunsTest, ReadOnlyLooksShowARunOfAGoneCollectorAsInterrupted) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  {
    Store s = MustOpen(path);
    for (const char* src : {"gmail:alive@x.org", "gmail:gone@x.org", "gmail:rebooted@x.org"}) {
      ASSERT_TRUE(EnsureSource(s, src, "gmail", "file-drop", "", {"a@x.org"}));
      ASSERT_TRUE(BeginRun(s, src, "x"));
    }
    ASSERT_TRUE(s.Close());
  }
  Change(path, "UPDATE collect_run_owners SET pid = " + std::to_string(gone) +
                   " WHERE run_id = 2; UPDATE collect_run_owners SET boot_id = 'earlier' WHERE run_id = 3");
  // Taken after the last change and before the read-only open, so the comparison at the end covers
  // all the reads in between.
  const std::string before = testutil::ReadFile(path);

  auto ro = OpenReadOnly(path);
  ASSERT_TRUE(ro) << ro.error().Message();
  auto status = ReadStatus(*ro);
  ASSERT_TRUE(status) << status.error().Message();
  std::string shown;
  for (const SourceStatus& src : status->Sources) shown += src.SourceID + "=" + src.LastRunOK + " ";
  // The first source's run belongs to this test process, which is still alive. The other two
  // differ from it only in the process id or the boot id, and either is enough to show a run as
  // interrupted.
  EXPECT_EQ(shown,
            "gmail:alive@x.org=running gmail:gone@x.org=interrupted gmail:rebooted@x.org=interrupted ");
  struct Case {
    const char* source;
    const char* want;
  };
  // For a run still going, LastRun leaves the status empty, where ReadStatus above says "running".
  for (const Case& c : {Case{"gmail:alive@x.org", ""}, Case{"gmail:gone@x.org", "interrupted"},
                        Case{"gmail:rebooted@x.org", "interrupted"}}) {
    auto last = LastRun(*ro, c.source);
    // Two checks in one: the look-up worked, and it found a run for this source.
    ASSERT_TRUE(last && *last) << c.source;
    EXPECT_EQ((*last)->Status, c.want) << c.source;
  }
  ASSERT_TRUE(ro->Close());
  EXPECT_EQ(testutil::ReadFile(path), before) << "nothing written";
}

TEST(OpenTest, AStoreOfTheFirstVersionIsUpgradedInPlace) {
  TempDir tmp;
  const std::string path = tmp / "orvel.db";
  {
    Store s = MustOpen(path);
    ASSERT_TRUE(EnsureSource(s, "gmail:a@x.org", "gmail", "file-drop", "", {"a@x.org"}));
    ASSERT_TRUE(s.Close());
  }
  // Only the table of run owners is missing here, while the other tables stay. The upgrade must
  // add it, empty, and leave the source row alone.
  Change(path, "DROP TABLE collect_run_owners; UPDATE schema_meta SET value = '1'");
  Store s = MustOpen(path);
  ASSERT_TRUE(s.Close());
  EXPECT_EQ(Query(path, "SELECT value FROM schema_meta"), "2");
  EXPECT_EQ(Query(path, "SELECT count(*) FROM collect_run_owners"), "0");
  EXPECT_EQ(Query(path, "SELECT source_id FROM sources"), "gmail:a@x.org");
}

}  // namespace
}  // namespace zc::store
