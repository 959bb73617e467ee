#include "store/store.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/files.h"

namespace zc::store {

extern const char kSchemaSql[];

namespace {

// Connection settings every connection gets before any other statement.
// The page size takes effect only while the file is still empty, that is
// for a new store: an existing store keeps the size it was made with (it
// is never rebuilt for this), and once the file is in WAL mode the size
// could not change anyway. Larger pages hold the full-text index's
// segments whole and make a drop markedly faster (bench/ingest.sh, PAGES=1
// mode). The page cache is set in KiB (SQLite's usual 2 MB), not in
// pages, so memory does not grow with the page.
std::string connectionSettings() {
  return "PRAGMA busy_timeout = 5000;"
         "PRAGMA page_size = " +
         std::to_string(kPageSize) +
         ";"
         "PRAGMA cache_size = -2000;"
         "PRAGMA journal_mode = WAL;"
         "PRAGMA synchronous = NORMAL;";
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
  if (auto r = Exec(db.get(), connectionSettings().c_str()); !r) return Wrap("apply schema", r.error());
  if (auto r = Exec(db.get(), kSchemaSql); !r) return Wrap("apply schema", r.error());

  Store s;
  s.DB = std::move(db);
  s.Path = path;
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
