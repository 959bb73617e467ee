/*
 * Finds the other source that shares the most messages with a recent part of one source, comparing
 * time, sender and subject. The rowid from LastMessageRowid can mark where that part begins.
 */
#include <sqlite3.h>

#include "store/sqlite.h"
#include "store/store.h"

namespace zc::store {

// An empty store gives 0, below the rowids SQLite assigns by itself.
ErrorOr<int64_t> LastMessageRowid(Store& store) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db, "SELECT COALESCE(MAX(rowid), 0) FROM messages");
  if (!st) return Fail(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return tl::unexpected(SqliteError(db));
  return sqlite3_column_int64(st->get(), 0);
}

ErrorOr<Overlap> OtherSourceOverlap(Store& store, const std::string& source_id, int64_t after_rowid,
                                    int64_t limit) {
  // The limit applies before messages without a time are dropped, so they count in Checked: of 10
  // fresh messages, 2 without a time and 7 found elsewhere, Checked is 10 and Matched 7. A message
  // matching several in the other source counts once; ties go to the smaller source id.
  sqlite3* db = store.DB.get();
  // A message without a time cannot be told from another by these columns.
  auto st = Prepare(db,
                    "WITH fresh AS (SELECT rowid AS r, ts, from_addr, subject FROM messages "
                    "  WHERE source_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3) "
                    "SELECT (SELECT COUNT(*) FROM fresh), o.source_id, COUNT(DISTINCT f.r) "
                    "FROM fresh f JOIN messages o ON o.ts = f.ts AND o.source_id <> ?1 "
                    "  AND o.from_addr IS f.from_addr AND o.subject IS f.subject "
                    "WHERE f.ts <> '' GROUP BY o.source_id ORDER BY 3 DESC, 2 LIMIT 1");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  sqlite3_bind_int64(st->get(), 2, after_rowid);
  sqlite3_bind_int64(st->get(), 3, limit);
  Overlap out;
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) {
    out.Checked = sqlite3_column_int64(st->get(), 0);
    out.SourceID = ColumnText(st->get(), 1);
    out.Matched = sqlite3_column_int64(st->get(), 2);
    return out;
  }
  if (rc != SQLITE_DONE) return tl::unexpected(SqliteError(db));
  // Without a match there is no row, so Checked is not filled in either.
  return out;
}

}  // namespace zc::store
