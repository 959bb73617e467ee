#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "store/insert_batch.h"
#include "util/files.h"
#include "util/paths.h"

namespace zc::store {

extern const char kSchemaSql[];

namespace {

// The schema version this build writes.
constexpr int64_t kSchemaVersion = 2;

// How long an opening step waits for another collector's lock.
constexpr int kOpenWaitMillis = 5000;

// The error of a file that is not a store of this program.
class NotAStoreCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelvar store"; }
  std::string message(int /*ev*/) const override { return "not a Zelvar store"; }
};

const std::error_category& notAStoreCategory() {
  static const NotAStoreCategory category;
  return category;
}

tl::unexpected<Error> notAStore(const std::string& path) {
  return Err(path + " is not a Zelvar store", std::error_code(1, notAStoreCategory()));
}

// The schema version recorded in the store, or 0 for a database that
// holds nothing yet (a new or empty file). A database that holds tables
// but no version row of this program belongs to another program: it is
// refused as "<path> is not a Zelvar store". Reads only, so a file that
// must be refused stays as it is.
ErrorOr<int64_t> storedSchemaVersion(sqlite3* db, const std::string& path) {
  auto has = Prepare(db,
                     "SELECT count(*), count(CASE WHEN type = 'table' AND name = 'schema_meta' THEN 1 END) "
                     "FROM sqlite_master");
  if (!has) {
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_NOTADB) return notAStore(path);
    return Fail(has.error());
  }
  int rc = sqlite3_step(has->get());
  if (rc != SQLITE_ROW) {
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_NOTADB) return notAStore(path);
    return Fail(SqliteError(db));
  }
  const int64_t objects = sqlite3_column_int64(has->get(), 0);
  const bool has_meta = sqlite3_column_int64(has->get(), 1) > 0;
  if (objects == 0) return 0;
  if (!has_meta) return notAStore(path);
  auto st = Prepare(db, "SELECT value FROM schema_meta WHERE key = 'schema_version'");
  if (!st) return Fail(st.error());
  rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return notAStore(path);
  if (rc != SQLITE_ROW) return Fail(SqliteError(db));
  return sqlite3_column_int64(st->get(), 0);
}

// Whether the file at `path` is not a store of this program and must not
// be opened as one: a folder, pipe or device; a regular file that is not
// empty and does not start with SQLite's header (looked at with plain
// reads, so it is never handed to SQLite); or a database that a look
// without locks or side files (SQLite's "immutable" reading of the main
// file) shows to hold another program's schema. An ordinary connection to
// another program's database in WAL mode would leave -wal and -shm files
// beside it. What this look cannot tell is left to the check that Open
// makes on its own connection.
bool foreignFile(const std::string& path) {
  const util::FileInfo info = util::InfoOf(path);
  if (!info.Exists()) return false;
  if (!info.IsRegular()) return true;
  if (info.Size == 0) return false;
  // SQLite will say why it cannot open it either.
  if (!util::OpenForReading(path)) return false;
  if (!HasDatabaseHeader(path)) return true;

  sqlite3* raw = nullptr;
  const std::string uri = "file:" + URIPath(path) + "?immutable=1";
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Db probe(raw);
  if (rc != SQLITE_OK) return false;
  auto version = storedSchemaVersion(probe.get(), path);
  return !version && IsNotAStore(version.error());
}

// Connection settings every connection gets once its version is checked.
// The page size takes effect only while the file is still empty, that is
// for a new store: an existing store keeps the size it was made with (it
// is never rebuilt for this), and once the file is in WAL mode the size
// could not change anyway. Larger pages hold the full-text index's
// segments whole and make a drop markedly faster (bench/ingest.sh, PAGES=1
// mode). The page cache is set in KiB (SQLite's usual 2 MB), not in
// pages, so memory does not grow with the page. Temporary data (the
// journal of a statement, sorter spills) stays in memory: a collection
// keeps its statements small enough to bound it (ingest/writer.cc), and a
// full temp folder must not stop a collection whose store has room.
std::string connectionSettings() {
  return "PRAGMA page_size = " + std::to_string(kPageSize) +
         ";"
         "PRAGMA cache_size = -2000;"
         "PRAGMA journal_mode = WAL;"
         "PRAGMA synchronous = NORMAL;"
         "PRAGMA temp_store = MEMORY;";
}

// The stores this process has open for writing, by connection, so that a
// process ending on an error or a signal can still close them.
struct OpenStores {
  std::mutex mu;
  std::vector<std::pair<sqlite3*, std::string>> open;  // connection, path
};

OpenStores& openStores() {
  static OpenStores* stores = new OpenStores;  // never destroyed: used up to the process's last moment
  return *stores;
}

void registerOpen(sqlite3* db, const std::string& path) {
  OpenStores& o = openStores();
  std::lock_guard<std::mutex> lock(o.mu);
  o.open.emplace_back(db, path);
}

void unregisterOpen(sqlite3* db) {
  OpenStores& o = openStores();
  std::lock_guard<std::mutex> lock(o.mu);
  std::erase_if(o.open, [db](const auto& e) { return e.first == db; });
}

// Leaves write-ahead-log mode; false when the store stays in it (another
// connection has the file open, so the log cannot go).
bool leaveWalMode(sqlite3* db) {
  auto st = Prepare(db, "PRAGMA journal_mode=DELETE");
  if (!st) return false;
  if (sqlite3_step(st->get()) != SQLITE_ROW) return false;
  return ColumnText(st->get(), 0) == "delete";
}

// Whether a collector other than this process has a run open in the store
// and is still alive.
bool otherCollectorAlive(sqlite3* db) {
  auto st =
      Prepare(db,
              "SELECT o.pid, o.boot_id FROM collect_run_owners o JOIN collect_runs r ON r.run_id = o.run_id "
              "WHERE r.finished_at IS NULL AND o.pid != ?");
  if (!st) return false;
  BindInt(st->get(), 1, static_cast<int64_t>(::getpid()));
  while (sqlite3_step(st->get()) == SQLITE_ROW) {
    if (!RunOwnerGone(sqlite3_column_int64(st->get(), 0), ColumnText(st->get(), 1))) return true;
  }
  return false;
}

// Whether any process holds a lock on `len` bytes at `offset` of the file
// at `path` (POSIX advisory locks, which SQLite takes).
bool lockHeld(const std::string& path, off_t offset, off_t len);

// Whether the header of the database at `path` says WAL mode.
bool walHeader(const std::string& path) {
  auto fd = util::OpenForReading(path);
  if (!fd) return false;
  char head[20] = {};
  if (util::ReadFull(*fd, head, sizeof head, path).value_or(0) < sizeof head) return false;
  return head[18] == 2 || head[19] == 2;
}

// Whether some process has the store at `path` open: every connection
// holds a shared lock on the database file's lock bytes (from 0x40000000)
// and, in WAL mode, on the -shm file's, for as long as it has it open.
bool heldOpen(const std::string& path) {
  constexpr off_t kLockBytes = 0x40000000;
  return lockHeld(path, kLockBytes, 512) || lockHeld(path + "-shm", 120, 16);
}

// Puts the store at `path`, which nobody has open, back in rollback-journal
// mode on a connection of its own; false when that cannot be done.
bool leaveWalModeAlone(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return false;
  (void)Exec(db.get(), "PRAGMA busy_timeout = 1000;");
  (void)Exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
  const bool ok = leaveWalMode(db.get());
  return sqlite3_close(db.release()) == SQLITE_OK && ok;
}

// Close's steps on the connection of the store at `path`: fold the log
// back, leave WAL mode, close. A connection whose work was cut short
// (`cut_short`) may still have statements that nothing will finalize: it
// is let go once they would be, and only the file's state is reported.
ErrorOr<void> closeWritable(sqlite3* db, const std::string& path, bool cut_short = false) {
  (void)Exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  bool one_file = leaveWalMode(db);
  // Another collector still at work keeps the file in WAL mode too, and
  // the last of them to close leaves it as one file: that is no failure.
  if (!one_file && otherCollectorAlive(db)) one_file = true;
  if (cut_short) {
    sqlite3_close_v2(db);
  } else if (sqlite3_close(db) != SQLITE_OK) {
    Error e = SqliteError(db);
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  // Someone else had it open: give them a moment to let go (a collector
  // that closes after this one leaves the file as one itself), then leave
  // WAL mode here once nobody holds it.
  for (int tries = 0; !one_file && tries < 30; ++tries) {
    if (!walHeader(path)) {
      one_file = true;
    } else if (!heldOpen(path)) {
      one_file = leaveWalModeAlone(path);
    }
    if (!one_file) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!one_file) {
    return Err(path +
               " stays in write-ahead-log mode, with -wal and -shm files beside it, because another program "
               "has it open: the extension cannot read it until a later collection closes it");
  }
  return {};
}

// Whether any process holds a lock on `len` bytes at `offset` of the file
// at `path` (POSIX advisory locks, which SQLite takes).
bool lockHeld(const std::string& path, off_t offset, off_t len) {
  auto fd = util::OpenForReading(path);
  if (!fd) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = len;
  if (::fcntl(fd->get(), F_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Refuses a file at the store's name, or at the name of one of its side
// files, through which another local user could read the mail or steer the
// writes: a symbolic link (followed, it would name any file), a file of
// another user (one pre-created, even empty, to be filled), or one that
// others may write to. A store of this user's own with a looser mode is
// narrowed to 0600. Nothing at the name is fine.
ErrorOr<void> refuseExposed(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // absent, or left to the open to report
  if (S_ISLNK(st.st_mode)) {
    return Err("refusing " + path + ": it is a symbolic link; give the store's own path, not a link");
  }
  if (!S_ISREG(st.st_mode)) return {};  // a folder or device: refused as not a store
  if (st.st_uid != ::geteuid()) {
    return Err("refusing " + path + ": it belongs to another user (uid " + std::to_string(st.st_uid) +
               "), who could read the mail stored in it");
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Err("refusing " + path + ": other users may write to it (mode " + mode + ")");
  }
  if ((st.st_mode & 077) != 0) (void)::chmod(path.c_str(), 0600);
  return {};
}

// The store and its side files: what the write-ahead log, its index and the
// rollback journal are named beside the store.
std::vector<std::string> storeFiles(const std::string& path) {
  return {path, path + "-wal", path + "-shm", path + "-journal"};
}

}  // namespace

Store::~Store() {
  if (DB && !ReadOnly) unregisterOpen(DB.get());
}

std::vector<Error> CloseEveryOpenStore() {
  OpenStores& o = openStores();
  std::vector<std::pair<sqlite3*, std::string>> open;
  {
    std::lock_guard<std::mutex> lock(o.mu);
    open.swap(o.open);
  }
  std::vector<Error> errs;
  for (auto& [db, path] : open) {
    // Statements left running by the work that was cut short would hold
    // their read of the file. (They are reset, not finalized: some belong
    // to the full-text index, which finalizes its own.)
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st)) {
      sqlite3_reset(st);
    }
    // What was not committed is not kept.
    if (sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
    if (auto r = closeWritable(db, path, /*cut_short=*/true); !r) errs.push_back(r.error());
  }
  return errs;
}

bool LeftInWalMode(const std::string& path) { return walHeader(path) && !heldOpen(path); }

bool OpenElsewhere(const std::string& path) { return heldOpen(path); }

ErrorOr<std::string> DefaultDBPath() {
  const std::optional<std::string> home = util::HomeDir();
  if (!home) return Err("$HOME is not defined");
  std::filesystem::path p =
      std::filesystem::path(*home) / "Library" / "Application Support" / "Zelvar" / "orvel.db";
  return p.lexically_normal().string();
}

bool IsNotAStore(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Code().category() == notAStoreCategory()) return true;
  }
  return false;
}

ErrorOr<Store> Open(const std::string& path) {
  for (const std::string& f : storeFiles(path)) {
    if (auto r = refuseExposed(f); !r) return Fail(r.error());
  }
  if (foreignFile(path)) return notAStore(path);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The folder and the store are the user's alone: they hold the mail.
  if (auto r = util::MakeDirs(dir, 0700); !r) return Wrap("create store dir", r.error());
  // SQLite gives the side files the store's own mode.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0) {
    ::close(fd);
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);  // owned from here on, also when the open failed
  if (rc != SQLITE_OK) return Wrap("apply schema", SqliteError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto r = Exec(db.get(), "PRAGMA busy_timeout = 5000;"); !r) return Wrap("apply schema", r.error());
  // Until the file is known to be a store, closing must not fold another
  // program's write-ahead log into its database.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // A store written by a newer version is left untouched: rewriting its
  // version row (or anything else) would misstate what it holds. So is a
  // database of another program.
  auto version = storedSchemaVersion(db.get(), path);
  if (!version) {
    if (IsNotAStore(version.error())) return Fail(version.error());
    return Wrap("apply schema", version.error());
  }
  if (*version > kSchemaVersion) {
    return Err(path + " has schema version " + std::to_string(*version) + ", newer than version " +
               std::to_string(kSchemaVersion) + " that this build writes; it was left unchanged");
  }
  if (auto r = ExecWaiting(db.get(), connectionSettings().c_str(), kOpenWaitMillis); !r)
    return Wrap("apply schema", r.error());
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  // One transaction, so that another collector opening the same new file
  // sees either no schema or all of it with its version row, never a
  // half-made store it would take for another program's database.
  const std::string schema = std::string("BEGIN IMMEDIATE;\n") + kSchemaSql + "\nCOMMIT;";
  if (auto r = ExecWaiting(db.get(), schema.c_str(), kOpenWaitMillis); !r) {
    // The file is in WAL mode by now: leave it as one file again.
    (void)closeWritable(db.release(), path);
    return Wrap("apply schema", r.error());
  }

  Store s;
  s.DB = std::move(db);
  s.Path = path;
  registerOpen(s.DB.get(), path);
  // A collection killed while it had the full-text merging relaxed left
  // that setting behind; put the store's own value back.
  RestoreLeftMerging(s);
  // A collector killed in the middle of a run left its run open; close it
  // as failed so it does not show as running for ever. A store locked by
  // another writer just keeps the run for the next opening.
  (void)CloseAbandonedRuns(s);
  return s;
}

ErrorOr<Store> OpenReadOnly(const std::string& path) {
  if (foreignFile(path)) return notAStore(path);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return Fail(SqliteError(db.get()));
  sqlite3_extended_result_codes(db.get(), 1);
  if (auto r = Exec(db.get(), "PRAGMA busy_timeout = 5000;"); !r) return Fail(r.error());
  auto version = storedSchemaVersion(db.get(), path);
  if (!version) return Fail(version.error());
  if (*version == 0) return notAStore(path);  // a database with nothing in it
  if (*version > kSchemaVersion) {
    return Err(path + " has schema version " + std::to_string(*version) + ", newer than version " +
               std::to_string(kSchemaVersion) + " that this build writes; it was left unchanged");
  }
  Store s;
  s.DB = std::move(db);
  s.Path = path;
  s.ReadOnly = true;
  return s;
}

ErrorOr<void> Store::Close() {
  if (!DB) return {};
  sqlite3* raw = DB.release();
  if (!ReadOnly) {
    unregisterOpen(raw);
    return closeWritable(raw, Path);
  }
  if (sqlite3_close(raw) != SQLITE_OK) {
    Error e = SqliteError(raw);
    sqlite3_close_v2(raw);
    return Fail(std::move(e));
  }
  return {};
}

bool HasDatabaseHeader(const std::string& path) {
  static constexpr char kHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
  auto fd = util::OpenForReading(path);
  if (!fd) return false;
  char head[sizeof kHeader] = {};
  const size_t got = util::ReadFull(*fd, head, sizeof head, path).value_or(0);
  return got == sizeof head && std::memcmp(head, kHeader, sizeof head) == 0;
}

}  // namespace zc::store
