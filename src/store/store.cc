#include "store/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace zc::store {

extern const char kSchemaSql[];

namespace {

// Creates `dir` and its missing ancestors with mode 0755 (less the umask).
ErrorOr<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent); !r) return r;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + dir, errno));
  return {};
}

// Connection settings every connection gets before any other statement.
constexpr char kConnectionSettings[] =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;";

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
  if (auto r = MakeDirs(dir); !r) return Wrap("create store dir", r.error());

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);  // owned from here on, also when the open failed
  if (rc != SQLITE_OK) return Wrap("apply schema", SqliteError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto r = Exec(db.get(), kConnectionSettings); !r) return Wrap("apply schema", r.error());
  if (auto r = Exec(db.get(), kSchemaSql); !r) return Wrap("apply schema", r.error());

  Store s;
  s.DB = std::move(db);
  s.Path = path;
  return s;
}

ErrorOr<void> Store::Close() {
  if (!DB) return {};
  insert_message.reset();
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
