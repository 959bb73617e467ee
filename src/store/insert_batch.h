#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "store/sqlite.h"
#include "store/store.h"
#include "util/error.h"

namespace zc::store {

// The columns a message row fills, in the order every insert binds them.
inline constexpr char kMessageColumns[] =
    "id, source_id, direction, ts, from_addr, to_addrs, cc_addrs, subject, body_text, thread_key, "
    "has_attachments, attachment_names, raw_ref, collected_at";
inline constexpr int kMessageColumnCount = 14;

// "INSERT OR IGNORE INTO messages (<kMessageColumns>) VALUES (?,...)" with
// `rows` groups of parameters.
std::string InsertSQL(size_t rows);

// Inserts several messages with one INSERT OR IGNORE statement carrying one
// row per message, in order. Rows, ids, column values and the rowid order
// are those of inserting one message at a time; a full-text index fed
// by triggers pays its per-statement cost once per group instead of once
// per message. Holds its prepared statements; use it for one store only.
class InsertMany {
 public:
  // One statement carries at most `max_rows` messages (fewer when the
  // connection's limit on parameters is lower).
  InsertMany(Store& store, size_t max_rows);
  size_t max_rows() const { return max_rows_; }

  // Inserts `msgs` inside `tx`; returns how many rows were added (messages
  // whose id was already stored, or repeated within `msgs`, add none).
  // Errors are the database's own.
  ErrorOr<int64_t> Run(Tx& tx, std::span<const Message> msgs);

 private:
  ErrorOr<int64_t> runOne(Tx& tx, std::span<const Message> msgs);

  size_t max_rows_ = 1;
  std::map<size_t, Stmt> stmts_;  // by row count
};

// The page cache of a connection while it collects, in KiB; readers keep
// SQLite's usual 2 MB. The full-text index's segments and the three
// indexes of messages stay in memory instead of being read back from the
// file at each merge, and the whole process stays within 100 MB
// (bench/ingest.sh).
inline constexpr int64_t kBulkCacheKiB = 24 * 1024;

// The full-text index's 'automerge' while a bulk load runs (its own
// default is 4).
inline constexpr int64_t kBulkAutomerge = 8;

// While it lives, the write-ahead log of `store` is copied back into the
// store's file by a thread of its own, on a connection of its own, instead
// of inside the commit that filled it: the writer goes on with its next
// batch meanwhile, and a bulk load keeps a second core busy. Should that
// thread fall behind, a commit copies the log back itself, as one does
// without this. Failures only cost speed. Create and destroy it with no
// transaction open.
class BackgroundCheckpoint {
 public:
  explicit BackgroundCheckpoint(Store& store);
  ~BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

 private:
  struct Shared;
  static int onCommit(void* arg, sqlite3* db, const char* name, int pages);

  Store* store_;
  std::unique_ptr<Shared> shared_;
};

// While it lives, the full-text index merges its segments less eagerly
// (eight segments of a level at a time instead of four), so a bulk load
// rewrites the same postings fewer times, the connection's page cache is
// kBulkCacheKiB, and the write-ahead log is copied back by a
// BackgroundCheckpoint; the store's own merge setting and the connection's
// cache are put back when it goes away. Only speed changes: rows, their
// order and what a search finds stay the same. Create and destroy it with
// no transaction open. Failures are ignored, as they only cost speed. The
// value to put back is kept in the store while the setting is changed, so
// that a process killed before it could put it back leaves it for the next
// open (RestoreLeftMerging).
class RelaxedMerging {
 public:
  explicit RelaxedMerging(Store& store);
  ~RelaxedMerging();
  RelaxedMerging(const RelaxedMerging&) = delete;
  RelaxedMerging& operator=(const RelaxedMerging&) = delete;

 private:
  Store* store_;
  int64_t saved_ = -1;       // the setting to put back; -1 when none was read
  int64_t saved_cache_ = 0;  // the cache_size to put back; 0 when unchanged
  std::unique_ptr<BackgroundCheckpoint> checkpoint_;
};

// Puts back the merge setting that a RelaxedMerging of a process that
// ended early left changed. Failures are ignored, as for RelaxedMerging.
void RestoreLeftMerging(Store& store);

}  // namespace zc::store
