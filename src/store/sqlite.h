#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace zc::store {

struct DbClose {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The connection's last error as an Error (sqlite3_errmsg).
Error SqliteError(sqlite3* db);

// Runs one or more statements without results.
ErrorOr<void> Exec(sqlite3* db, const char* sql);

// Runs statements like Exec, trying them again for up to `wait_millis`
// while they fail on a lock (SQLITE_BUSY or SQLITE_LOCKED), including one
// that the busy handler does not wait for: another connection switching
// the file's journal mode, or a transaction whose snapshot another writer
// made stale. A failure inside a transaction that the statements began
// rolls it back before the next try. Returns the last try's error.
ErrorOr<void> ExecWaiting(sqlite3* db, const char* sql, int wait_millis);

// Prepares one statement.
ErrorOr<Stmt> Prepare(sqlite3* db, std::string_view sql);

// Binds text (never NULL; empty text stays empty text).
void BindText(sqlite3_stmt* st, int index, std::string_view s);
void BindNullableText(sqlite3_stmt* st, int index, std::string_view s);  // empty -> NULL
void BindInt(sqlite3_stmt* st, int index, int64_t v);
// Column text as std::string ("" for NULL).
std::string ColumnText(sqlite3_stmt* st, int col);

// `path` as the path of an SQLite "file:" URI name: the characters a URI
// gives a meaning of its own (%, ?, #, controls) written as %XX, so a
// folder name holding them stays part of the path.
std::string URIPath(std::string_view path);

}  // namespace zc::store
