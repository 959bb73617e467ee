#include "store/insert_batch.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "util/text.h"
#include "util/time.h"

namespace zc::store {
namespace {

// Text that outlives the statement's step: no copy is made.
void bindStatic(sqlite3_stmt* st, int index, const std::string& s) {
  sqlite3_bind_text64(st, index, s.empty() ? "" : s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The texts of a row that are made for it and must live until the step.
struct Encoded {
  std::string id, to, cc, names;
};

// Binds the kMessageColumnCount values of `m`, in the order of
// kMessageColumns, from parameter `first` on.
void bindRow(sqlite3_stmt* st, int first, const Message& m, Encoded& e, const std::string& collected_at) {
  e.id = m.ID();
  e.to = util::JSONStringList(m.To);
  e.cc = util::JSONStringList(m.Cc);
  e.names = util::JSONStringList(m.AttachmentNames);
  int i = first;
  bindStatic(st, i++, e.id);
  bindStatic(st, i++, m.SourceID);
  bindStatic(st, i++, m.Direction);
  bindStatic(st, i++, m.TS);
  bindStatic(st, i++, m.From);
  bindStatic(st, i++, e.to);
  bindStatic(st, i++, e.cc);
  bindStatic(st, i++, m.Subject);
  bindStatic(st, i++, m.BodyText);
  bindStatic(st, i++, m.ThreadKey);
  sqlite3_bind_int64(st, i++, m.HasAttachments ? 1 : 0);
  bindStatic(st, i++, e.names);
  bindStatic(st, i++, m.RawRef);
  bindStatic(st, i++, collected_at);
}

}  // namespace

std::string InsertSQL(size_t rows) {
  std::string row = "(";
  for (int c = 0; c < kMessageColumnCount; ++c) row += c == 0 ? "?" : ",?";
  row += ')';
  std::string sql = std::string("INSERT OR IGNORE INTO messages (") + kMessageColumns + ") VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ',';
    sql += row;
  }
  return sql;
}

InsertMany::InsertMany(Store& store, size_t max_rows) {
  int vars = sqlite3_limit(store.DB.get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  size_t by_vars = vars > kMessageColumnCount ? static_cast<size_t>(vars / kMessageColumnCount) : 1;
  max_rows_ = std::max<size_t>(1, std::min(max_rows, by_vars));
}

ErrorOr<int64_t> InsertMany::Run(Tx& tx, std::span<const Message> msgs) {
  // Statements come in a few fixed sizes (the largest that fits, then
  // powers of two), so a handful of prepared statements serve every group.
  int64_t added = 0;
  while (!msgs.empty()) {
    size_t n = msgs.size() >= max_rows_ ? max_rows_ : std::bit_floor(msgs.size());
    auto r = runOne(tx, msgs.first(n));
    if (!r) return r;
    added += *r;
    msgs = msgs.subspan(n);
  }
  return added;
}

ErrorOr<int64_t> InsertMany::runOne(Tx& tx, std::span<const Message> msgs) {
  if (msgs.empty()) return 0;
  sqlite3* db = tx.store().DB.get();
  Stmt& cached = stmts_[msgs.size()];
  if (!cached) {
    auto st = Prepare(db, InsertSQL(msgs.size()));
    if (!st) return Fail(st.error());
    cached = std::move(*st);
  }
  sqlite3_stmt* st = cached.get();

  std::vector<Encoded> enc(msgs.size());
  const std::string collected_at = util::FormatRFC3339(util::Now());
  for (size_t r = 0; r < msgs.size(); ++r) {
    bindRow(st, static_cast<int>(r) * kMessageColumnCount + 1, msgs[r], enc[r], collected_at);
  }
  const int rc = sqlite3_step(st);
  Error err = rc == SQLITE_DONE ? Error("") : SqliteError(db);
  const int64_t added = rc == SQLITE_DONE ? sqlite3_changes(db) : 0;
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) return Fail(std::move(err));
  return added;
}

namespace {

// FTS5's own default for 'automerge'.
constexpr int64_t kDefaultAutomerge = 4;

// The schema_meta key that holds the value to put back while a bulk load
// has the merging relaxed.
constexpr char kSavedKey[] = "fts_automerge_saved";

void setAutomerge(Store& store, int64_t v) {
  const std::string sql =
      "INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', " + std::to_string(v) + ")";
  (void)Exec(store.DB.get(), sql.c_str());
}

// Sets 'automerge' to `v` and records `saved` (or nothing, when negative)
// as the value to put back, in one transaction.
void setAutomergeSaving(Store& store, int64_t v, int64_t saved) {
  sqlite3* db = store.DB.get();
  if (!Exec(db, "BEGIN IMMEDIATE")) return;
  setAutomerge(store, v);
  const std::string sql = saved >= 0 ? "INSERT OR REPLACE INTO schema_meta(key, value) VALUES('" +
                                           std::string(kSavedKey) + "', '" + std::to_string(saved) + "')"
                                     : "DELETE FROM schema_meta WHERE key = '" + std::string(kSavedKey) + "'";
  (void)Exec(db, sql.c_str());
  if (!Exec(db, "COMMIT") && sqlite3_get_autocommit(db) == 0) (void)Exec(db, "ROLLBACK");
}

}  // namespace

RelaxedMerging::RelaxedMerging(Store& store)
    : store_(&store), checkpoint_(std::make_unique<BackgroundCheckpoint>(store)) {
  if (auto cache = Prepare(store.DB.get(), "PRAGMA cache_size");
      cache && sqlite3_step(cache->get()) == SQLITE_ROW) {
    saved_cache_ = sqlite3_column_int64(cache->get(), 0);
    cache->reset();
    const std::string sql = "PRAGMA cache_size = " + std::to_string(-kBulkCacheKiB);
    if (!Exec(store.DB.get(), sql.c_str())) saved_cache_ = 0;
  }
  auto st = Prepare(store.DB.get(), "SELECT v FROM messages_fts_config WHERE k = 'automerge'");
  if (!st) return;
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) {
    saved_ = sqlite3_column_int64(st->get(), 0);
  } else if (rc == SQLITE_DONE) {
    saved_ = kDefaultAutomerge;
  }
  st->reset();
  if (saved_ >= 0 && saved_ < kBulkAutomerge) {
    setAutomergeSaving(store, kBulkAutomerge, saved_);
  } else {
    saved_ = -1;  // nothing changed, nothing to put back
  }
}

RelaxedMerging::~RelaxedMerging() {
  checkpoint_.reset();
  if (saved_ >= 0) setAutomergeSaving(*store_, saved_, -1);
  if (saved_cache_ != 0) {
    const std::string sql = "PRAGMA cache_size = " + std::to_string(saved_cache_);
    (void)Exec(store_->DB.get(), sql.c_str());
  }
}

void RestoreLeftMerging(Store& store) {
  auto st =
      Prepare(store.DB.get(), "SELECT value FROM schema_meta WHERE key = '" + std::string(kSavedKey) + "'");
  if (!st || sqlite3_step(st->get()) != SQLITE_ROW) return;
  const std::string text = ColumnText(st->get(), 0);
  st->reset();
  int64_t saved = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || saved > 1000) return;
    saved = saved * 10 + (c - '0');
  }
  if (text.empty()) return;
  setAutomergeSaving(store, saved, -1);
}

}  // namespace zc::store
