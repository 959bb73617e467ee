/*
 * Remembers for each source and path what a file looked like when it was marked, so that Unchanged
 * can later compare the mark with a fresh stamp. A mark is spread over two tables: store_marks
 * holds the stamp, offset and hash, store_mark_ctimes the change time. Reads join the two, while
 * writes and deletes have to touch both. Absent values travel as -1 or an empty string in a Mark.
 * Writing takes a Tx, so marks are committed or rolled back with the rest of that transaction.
 */
#include <sqlite3.h>

#include "store/sqlite.h"
#include "store/store.h"
#include "util/time.h"

namespace zc::store {
namespace {

// Paths are kept as the bytes the file system gives: a folder name need
// not be UTF-8.
void bindPath(sqlite3_stmt* st, int col, const std::string& s) {
  // SQLite never treats a blob as equal to a text value, so every statement that writes or looks
  // up a path has to bind it through here. SQLITE_TRANSIENT makes SQLite copy the bytes, which
  // lets MarksIn pass temporaries.
  sqlite3_bind_blob(st, col, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// A returned row counts as an error too, so this suits only statements that yield none.
ErrorOr<void> stepDone(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) return tl::unexpected(SqliteError(db));
  return {};
}

}  // namespace

// A mark without a change time never matches, even against a stamp whose own is -1. The change
// time catches what size and mtime miss: a file rewritten at the same length with its mtime set
// back still gets a new ctime.
bool Unchanged(const Mark& mark, const util::FileStamp& stamp) {
  return mark.CtimeNs >= 0 && mark.Device == stamp.Device && mark.Inode == stamp.Inode &&
         mark.Size == stamp.Size && mark.MtimeNs == stamp.MtimeNs && mark.CtimeNs == stamp.CtimeNs;
}

// The -1 and the empty hash say that nothing is known of the content; WriteMarks stores both as
// NULL.
Mark StampMark(const std::string& path, const util::FileStamp& stamp) {
  return Mark{path, stamp.Device, stamp.Inode, stamp.Size, stamp.MtimeNs, -1, "", stamp.CtimeNs};
}

// The offset equals the size, so the mark reaches the end of the file: 500 bytes give offset 500.
// An empty file gives 0, which is a real offset and is stored as such, unlike -1.
Mark WholeFileMark(const std::string& path, const util::FileStamp& stamp, const std::string& hash) {
  return Mark{path, stamp.Device, stamp.Inode, stamp.Size, stamp.MtimeNs, stamp.Size, hash, stamp.CtimeNs};
}

ErrorOr<std::optional<Mark>> ReadMark(Store& store, const std::string& source_id, const std::string& path) {
  sqlite3* db = store.DB.get();
  // The left join keeps a mark that has no change time; it is read with CtimeNs -1, which
  // Unchanged refuses.
  auto st = Prepare(db,
                    "SELECT m.device, m.inode, m.size, m.mtime_ns, COALESCE(m.end_offset, -1), "
                    "COALESCE(m.prefix_hash, ''), COALESCE(c.ctime_ns, -1) FROM store_marks m "
                    "LEFT JOIN store_mark_ctimes c ON c.source_id = m.source_id AND c.path = m.path "
                    "WHERE m.source_id = ? AND m.path = ?");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  bindPath(st->get(), 2, path);
  const int rc = sqlite3_step(st->get());
  // A path without a mark is an empty result, not an error.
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
  // Deleting a mark that does not exist succeeds, because a DELETE that touches no row still ends
  // in SQLITE_DONE.
  for (const char* sql : {"DELETE FROM store_marks WHERE source_id = ? AND path = ?",
                          "DELETE FROM store_mark_ctimes WHERE source_id = ? AND path = ?"}) {
    auto st = Prepare(db, sql);
    if (!st) return Fail(st.error());
    BindText(st->get(), 1, source_id);
    bindPath(st->get(), 2, path);
    if (auto r = stepDone(db, st->get()); !r) return r;
  }
  return {};
}

ErrorOr<void> WriteMark(Tx& tx, const std::string& source_id, const Mark& mark) {
  return WriteMarks(tx, source_id, std::vector<Mark>{mark});
}

ErrorOr<void> WriteMarks(Tx& tx, const std::string& source_id, const std::vector<Mark>& marks) {
  if (marks.empty()) return {};
  sqlite3* db = tx.store().DB.get();
  auto st = Prepare(db,
                    "INSERT OR REPLACE INTO store_marks(source_id, path, device, inode, size, mtime_ns, "
                    "end_offset, prefix_hash, marked_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!st) return Fail(st.error());
  sqlite3_stmt* s = st->get();
  // Without a change time a mark is not trusted: no row at all.
  auto set_ct =
      Prepare(db, "INSERT OR REPLACE INTO store_mark_ctimes(source_id, path, ctime_ns) VALUES (?, ?, ?)");
  if (!set_ct) return Fail(set_ct.error());
  auto drop_ct = Prepare(db, "DELETE FROM store_mark_ctimes WHERE source_id = ? AND path = ?");
  if (!drop_ct) return Fail(drop_ct.error());
  // Read once, so all marks of one call carry the same marked_at.
  const std::string now = util::FormatRFC3339(util::Now());
  for (const Mark& mark : marks) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. A reset
    // keeps the old values, so every column is bound again for each mark.
    sqlite3_reset(s);
    BindText(s, 1, source_id);
    bindPath(s, 2, mark.Path);
    sqlite3_bind_int64(s, 3, mark.Device);
    sqlite3_bind_int64(s, 4, mark.Inode);
    sqlite3_bind_int64(s, 5, mark.Size);
    sqlite3_bind_int64(s, 6, mark.MtimeNs);
    // Offset and hash are stored together or not at all: with a negative offset the hash is
    // dropped too. The explicit NULLs also clear what the previous mark bound.
    if (mark.EndOffset >= 0) {
      sqlite3_bind_int64(s, 7, mark.EndOffset);
      BindText(s, 8, mark.PrefixHash);
    } else {
      sqlite3_bind_null(s, 7);
      sqlite3_bind_null(s, 8);
    }
    BindText(s, 9, now);
    if (auto r = stepDone(db, s); !r) return r;
    // The REPLACE above leaves the other table alone, so an old change time has to be removed
    // explicitly. If a path had 900 stored and is now marked with -1, a row left behind would be
    // read back as 900 and Unchanged could accept the mark.
    sqlite3_stmt* ct = mark.CtimeNs >= 0 ? set_ct->get() : drop_ct->get();
    sqlite3_reset(ct);
    BindText(ct, 1, source_id);
    bindPath(ct, 2, mark.Path);
    // The delete has only two parameters, so the third is bound for the insert alone.
    if (mark.CtimeNs >= 0) sqlite3_bind_int64(ct, 3, mark.CtimeNs);
    if (auto r = stepDone(db, ct); !r) return r;
  }
  return {};
}

ErrorOr<std::vector<Mark>> MarksIn(Store& store, const std::string& source_id, const std::string& dir) {
  sqlite3* db = store.DB.get();
  // Paths compare byte by byte: those below "dir/" sort from "dir/" up to,
  // not including, "dir0" ('0' follows '/').
  auto st = Prepare(db,
                    "SELECT m.path, m.device, m.inode, m.size, m.mtime_ns, COALESCE(m.end_offset, -1), "
                    "COALESCE(m.prefix_hash, ''), COALESCE(c.ctime_ns, -1) FROM store_marks m "
                    "LEFT JOIN store_mark_ctimes c ON c.source_id = m.source_id AND c.path = m.path "
                    "WHERE m.source_id = ? AND m.path >= ? AND m.path < ?");
  if (!st) return Fail(st.error());
  // One trailing slash is dropped, so "a/b" and "a/b/" both search from "a/b/" up to "a/b0". That
  // finds "a/b/c" and "a/b/c/d", but not "a/bc" or "a/b-c". For "/" the base is empty and the
  // range runs from "/" to "0", which holds every absolute path.
  const std::string base = dir.ends_with('/') ? dir.substr(0, dir.size() - 1) : dir;
  BindText(st->get(), 1, source_id);
  bindPath(st->get(), 2, base + "/");
  bindPath(st->get(), 3, base + "0");
  std::vector<Mark> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    Mark m;
    // SQLite returns a null pointer for a zero-length blob. The length comes from the column, not
    // from a terminator.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st->get(), 0));
    m.Path.assign(bytes == nullptr ? "" : bytes, static_cast<size_t>(sqlite3_column_bytes(st->get(), 0)));
    m.Device = sqlite3_column_int64(st->get(), 1);
    m.Inode = sqlite3_column_int64(st->get(), 2);
    m.Size = sqlite3_column_int64(st->get(), 3);
    m.MtimeNs = sqlite3_column_int64(st->get(), 4);
    m.EndOffset = sqlite3_column_int64(st->get(), 5);
    m.PrefixHash = ColumnText(st->get(), 6);
    m.CtimeNs = sqlite3_column_int64(st->get(), 7);
    out.push_back(std::move(m));
  }
  // The loop also ends on an error; the marks gathered so far are then discarded.
  if (rc != SQLITE_DONE) return tl::unexpected(SqliteError(db));
  return out;
}

ErrorOr<std::unordered_set<std::string>> RawRefNames(Store& store, const std::string& source_id,
                                                     const std::string& marker) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db, "SELECT raw_ref FROM messages WHERE source_id = ? AND instr(raw_ref, ?) > 0");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  BindText(st->get(), 2, marker);
  std::unordered_set<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st->get())) == SQLITE_ROW) {
    const std::string ref = ColumnText(st->get(), 0);
    // The query lets through only references that hold the marker, so find succeeds. What follows
    // the first occurrence is kept: with marker "#", "x#a#b" gives "a#b". References with the same
    // ending become one entry.
    out.insert(ref.substr(ref.find(marker) + marker.size()));
  }
  if (rc != SQLITE_DONE) return tl::unexpected(SqliteError(db));
  return out;
}

}  // namespace zc::store
