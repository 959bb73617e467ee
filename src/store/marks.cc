#include <sqlite3.h>

#include "store/store.h"
#include "util/time.h"

namespace zc::store {
namespace {

void bindText(sqlite3_stmt* st, int col, const std::string& s) {
  sqlite3_bind_text(st, col, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Paths are kept as the bytes the file system gives: a folder name need
// not be UTF-8.
void bindPath(sqlite3_stmt* st, int col, const std::string& s) {
  sqlite3_bind_blob(st, col, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

ErrorOr<void> stepDone(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(SqliteError(db));
  return {};
}

}  // namespace

bool Unchanged(const Mark& mark, const util::FileStamp& stamp) {
  return mark.CtimeNs >= 0 && mark.Device == stamp.Device && mark.Inode == stamp.Inode &&
         mark.Size == stamp.Size && mark.MtimeNs == stamp.MtimeNs && mark.CtimeNs == stamp.CtimeNs;
}

Mark StampMark(const std::string& path, const util::FileStamp& stamp) {
  return Mark{path, stamp.Device, stamp.Inode, stamp.Size, stamp.MtimeNs, -1, "", stamp.CtimeNs};
}

Mark WholeFileMark(const std::string& path, const util::FileStamp& stamp, const std::string& hash) {
  return Mark{path, stamp.Device, stamp.Inode, stamp.Size, stamp.MtimeNs, stamp.Size, hash, stamp.CtimeNs};
}

ErrorOr<std::optional<Mark>> ReadMark(Store& store, const std::string& source_id, const std::string& path) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db,
                    "SELECT m.device, m.inode, m.size, m.mtime_ns, COALESCE(m.end_offset, -1), "
                    "COALESCE(m.prefix_hash, ''), COALESCE(c.ctime_ns, -1) FROM store_marks m "
                    "LEFT JOIN store_mark_ctimes c ON c.source_id = m.source_id AND c.path = m.path "
                    "WHERE m.source_id = ? AND m.path = ?");
  if (!st) return Fail(st.error());
  bindText(st->get(), 1, source_id);
  bindPath(st->get(), 2, path);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return std::optional<Mark>{};
  if (rc != SQLITE_ROW) return tl::unexpected(SqliteError(db));
  Mark m;
  m.Path = path;
  m.Device = sqlite3_column_int64(st->get(), 0);
  m.Inode = sqlite3_column_int64(st->get(), 1);
  m.Size = sqlite3_column_int64(st->get(), 2);
  m.MtimeNs = sqlite3_column_int64(st->get(), 3);
  m.EndOffset = sqlite3_column_int64(st->get(), 4);
  m.PrefixHash = ColumnText(st->get(), 5);
  m.CtimeNs = sqlite3_column_int64(st->get(), 6);
  return std::optional<Mark>(std::move(m));
}

ErrorOr<void> ForgetMark(Store& store, const std::string& source_id, const std::string& path) {
  sqlite3* db = store.DB.get();
  for (const char* sql : {"DELETE FROM store_marks WHERE source_id = ? AND path = ?",
                          "DELETE FROM store_mark_ctimes WHERE source_id = ? AND path = ?"}) {
    auto st = Prepare(db, sql);
    if (!st) return Fail(st.error());
    bindText(st->get(), 1, source_id);
    bindPath(st->get(), 2, path);
    if (auto r = stepDone(db, st->get()); !r) return r;
  }
  return {};
}

ErrorOr<void> WriteMark(Tx& tx, const std::string& source_id, const Mark& mark) {
  sqlite3* db = tx.store().DB.get();
  auto st = Prepare(db,
                    "INSERT OR REPLACE INTO store_marks(source_id, path, device, inode, size, mtime_ns, "
                    "end_offset, prefix_hash, marked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return Fail(st.error());
  sqlite3_stmt* s = st->get();
  bindText(s, 1, source_id);
  bindPath(s, 2, mark.Path);
  sqlite3_bind_int64(s, 3, mark.Device);
  sqlite3_bind_int64(s, 4, mark.Inode);
  sqlite3_bind_int64(s, 5, mark.Size);
  sqlite3_bind_int64(s, 6, mark.MtimeNs);
  if (mark.EndOffset >= 0) {
    sqlite3_bind_int64(s, 7, mark.EndOffset);
    bindText(s, 8, mark.PrefixHash);
  } else {
    sqlite3_bind_null(s, 7);
    sqlite3_bind_null(s, 8);
  }
  bindText(s, 9, util::FormatRFC3339(util::Now()));
  if (auto r = stepDone(db, s); !r) return r;

  // Without a change time the mark is not trusted: no row at all.
  auto ct =
      Prepare(db, mark.CtimeNs >= 0
                      ? "INSERT OR REPLACE INTO store_mark_ctimes(source_id, path, ctime_ns) VALUES (?, ?, ?)"
                      : "DELETE FROM store_mark_ctimes WHERE source_id = ? AND path = ?");
  if (!ct) return Fail(ct.error());
  bindText(ct->get(), 1, source_id);
  bindPath(ct->get(), 2, mark.Path);
  if (mark.CtimeNs >= 0) sqlite3_bind_int64(ct->get(), 3, mark.CtimeNs);
  return stepDone(db, ct->get());
}

ErrorOr<std::unordered_set<std::string>> RawRefNames(Store& store, const std::string& source_id,
                                                     const std::string& marker) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db, "SELECT raw_ref FROM messages WHERE source_id = ? AND instr(raw_ref, ?) > 0");
  if (!st) return Fail(st.error());
  bindText(st->get(), 1, source_id);
  bindText(st->get(), 2, marker);
  std::unordered_set<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    const std::string ref = ColumnText(st->get(), 0);
    out.insert(ref.substr(ref.find(marker) + marker.size()));
  }
  if (rc != SQLITE_DONE) return tl::unexpected(SqliteError(db));
  return out;
}

}  // namespace zc::store
