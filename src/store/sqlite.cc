/*
 * Wraps SQLite's C calls so that failures come back as error values. Whole scripts run through
 * Exec, which ExecWaiting repeats on lock errors; a single statement goes through Prepare, is
 * bound, stepped by the caller and read with ColumnText. Error text lives on the connection, so it
 * is copied before another call there can replace it.
 */
#include "store/sqlite.h"

#include <chrono>
#include <thread>

namespace zc::store {

Error SqliteError(sqlite3* db) {
  if (db == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(db));
}

ErrorOr<void> Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return Err(std::move(text));
  }
  return {};
}

ErrorOr<void> ExecWaiting(sqlite3* db, const char* sql, int wait_millis) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_millis);
  for (;;) {
    auto r = Exec(db, sql);
    if (r) return r;
    // The failed statement's code, read before anything else runs on the
    // connection: the rollback below would replace it with its own.
    const int code = sqlite3_errcode(db) & 0xff;
    // Autocommit is off while a BEGIN is still open; left so, the next try's BEGIN would fail.
    // This also rolls back a transaction the caller had begun.
    if (sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
    // The mask folds extended codes: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY. Even a
    // wait of 0 gets one try.
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ErrorOr<Stmt> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Owned before the check, so both returns are covered; finalizing null does nothing.
  Stmt st(raw);
  if (rc != SQLITE_OK) return Fail(SqliteError(db));
  return st;
}

void BindText(sqlite3_stmt* st, int index, std::string_view s) {
  // An empty view may have a null data pointer, which SQLite would bind as
  // NULL; the store keeps empty values as empty text.
  sqlite3_bind_text64(st, index, s.empty() ? "" : s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void BindNullableText(sqlite3_stmt* st, int index, std::string_view s) {
  if (s.empty()) {
    sqlite3_bind_null(st, index);
  } else {
    BindText(st, index, s);
  }
}

void BindInt(sqlite3_stmt* st, int index, int64_t v) { sqlite3_bind_int64(st, index, v); }

std::string ColumnText(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  if (p == nullptr) return "";
  // Copied by byte count, so embedded NULs survive and the text outlives the next step.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

std::string URIPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // Unsigned, or UTF-8 bytes could turn negative and pass the < 0x20 test.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f) {
      out += '%';
      // High half first: '?' is 0x3F and becomes %3F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace zc::store
