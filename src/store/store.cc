#include "store/store.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "store/insert_batch.h"
#include "util/files.h"

namespace zc::store {

extern const char kSchemaSql[];

namespace {

// The schema version this build writes.
constexpr int64_t kSchemaVersion = 2;

// The schema version recorded in the store, or 0 for a store without one
// (a new file). Reads only, so a store that must be refused stays as it is.
ErrorOr<int64_t> storedSchemaVersion(sqlite3* db) {
  auto has = Prepare(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_meta'");
  if (!has) return Fail(has.error());
  int rc = sqlite3_step(has->get());
  if (rc != SQLITE_ROW) return Fail(SqliteError(db));
  if (sqlite3_column_int64(has->get(), 0) == 0) return 0;
  auto st = Prepare(db, "SELECT value FROM schema_meta WHERE key = 'schema_version'");
  if (!st) return Fail(st.error());
  rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return Fail(SqliteError(db));
  return sqlite3_column_int64(st->get(), 0);
}

// Connection settings every connection gets once its version is checked.
// The page size takes effect only while the file is still empty, that is
// for a new store: an existing store keeps the size it was made with (it
// is never rebuilt for this), and once the file is in WAL mode the size
// could not change anyway. Larger pages hold the full-text index's
// segments whole and make a drop markedly faster (bench/ingest.sh, PAGES=1
// mode). The page cache is set in KiB (SQLite's usual 2 MB), not in
// pages, so memory does not grow with the page. Temporary data (the
// journal of a statement, sorter spills) stays in memory: it is bounded by
// one batch, and a full temp folder must not stop a collection whose store
// has room.
std::string connectionSettings() {
  return "PRAGMA page_size = " + std::to_string(kPageSize) +
         ";"
         "PRAGMA cache_size = -2000;"
         "PRAGMA journal_mode = WAL;"
         "PRAGMA synchronous = NORMAL;"
         "PRAGMA temp_store = MEMORY;";
}

// Runs one of the opening steps. Switching the journal mode or applying the
// schema can meet a lock that the busy handler does not wait for (another
// collector switching the file's journal mode as it opens or closes the
// store); such a step is tried again until the busy timeout has passed.
ErrorOr<void> execOpening(sqlite3* db, const char* sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  for (;;) {
    auto r = Exec(db, sql);
    if (r) return r;
    const int code = sqlite3_errcode(db) & 0xff;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ErrorOr<std::string> DefaultDBPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Err("$HOME is not defined");
  std::filesystem::path p =
      std::filesystem::path(home) / "Library" / "Application Support" / "Zelvar" / "orvel.db";
  return p.lexically_normal().string();
}

ErrorOr<Store> Open(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto r = util::MakeDirs(dir, 0755); !r) return Wrap("create store dir", r.error());

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);  // owned from here on, also when the open failed
  if (rc != SQLITE_OK) return Wrap("apply schema", SqliteError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto r = Exec(db.get(), "PRAGMA busy_timeout = 5000;"); !r) return Wrap("apply schema", r.error());
  // A store written by a newer version is left untouched: rewriting its
  // version row (or anything else) would misstate what it holds.
  auto version = storedSchemaVersion(db.get());
  if (!version) return Wrap("apply schema", version.error());
  if (*version > kSchemaVersion) {
    return Err(path + " has schema version " + std::to_string(*version) + ", newer than version " +
               std::to_string(kSchemaVersion) + " that this build writes; it was left unchanged");
  }
  if (auto r = execOpening(db.get(), connectionSettings().c_str()); !r)
    return Wrap("apply schema", r.error());
  if (auto r = execOpening(db.get(), kSchemaSql); !r) return Wrap("apply schema", r.error());

  Store s;
  s.DB = std::move(db);
  s.Path = path;
  // A collection killed while it had the full-text merging relaxed left
  // that setting behind; put the store's own value back.
  RestoreLeftMerging(s);
  return s;
}

ErrorOr<void> Store::Close() {
  if (!DB) return {};
  (void)Exec(DB.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
  (void)Exec(DB.get(), "PRAGMA journal_mode=DELETE;");
  sqlite3* raw = DB.release();
  if (sqlite3_close(raw) != SQLITE_OK) {
    Error e = SqliteError(raw);
    sqlite3_close_v2(raw);
    return Fail(std::move(e));
  }
  return {};
}

}  // namespace zc::store
