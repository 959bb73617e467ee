#include "store/inventory.h"

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "util/text.h"

namespace zc::store {

namespace {

ErrorOr<int64_t> countOf(sqlite3* db, const char* sql, const std::string& source_id) {
  auto st = Prepare(db, sql);
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  if (sqlite3_step(st->get()) != SQLITE_ROW) return Fail(SqliteError(db));
  return static_cast<int64_t>(sqlite3_column_int64(st->get(), 0));
}

ErrorOr<int64_t> run(sqlite3* db, const char* sql, const std::string& source_id) {
  auto st = Prepare(db, sql);
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  return static_cast<int64_t>(sqlite3_changes64(db));
}

// Rows of messages deleted per statement: a statement keeps a journal of
// the pages it changes in memory, so a source of any size is removed in
// statements of bounded size (all in the one transaction).
constexpr int kDeleteChunk = 250;

}  // namespace

ErrorOr<std::vector<SourceEntry>> ListSources(Store& store) {
  sqlite3* db = store.DB.get();
  // The figures are the summary's own, so the two commands never disagree.
  auto status = ReadStatus(store);
  if (!status) return Fail(status.error());

  std::vector<SourceEntry> out;
  std::map<std::string, size_t> index;
  for (SourceStatus& f : status->Sources) {
    index[f.SourceID] = out.size();
    out.push_back(SourceEntry{std::move(f), {}, {}, {}});
  }
  auto names = Prepare(db, "SELECT source_id, COALESCE(display_name, ''), created_at FROM sources");
  if (!names) return Fail(names.error());
  for (;;) {
    const int rc = sqlite3_step(names->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    auto it = index.find(ColumnText(names->get(), 0));
    if (it == index.end()) continue;  // registered after the summary was read
    out[it->second].DisplayName = ColumnText(names->get(), 1);
    out[it->second].CreatedAt = ColumnText(names->get(), 2);
  }
  auto runs =
      Prepare(db,
              "SELECT source_id, run_id, COALESCE(input_ref, ''), started_at, COALESCE(finished_at, ''), "
              "COALESCE(status, 'running'), COALESCE(messages_new, 0), COALESCE(messages_dup, 0), "
              "COALESCE(error, '') FROM collect_runs ORDER BY run_id DESC");
  if (!runs) return Fail(runs.error());
  for (;;) {
    const int rc = sqlite3_step(runs->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    sqlite3_stmt* s = runs->get();
    auto it = index.find(ColumnText(s, 0));
    if (it == index.end()) continue;
    RunEntry r;
    r.RunID = sqlite3_column_int64(s, 1);
    r.InputRef = ColumnText(s, 2);
    r.StartedAt = ColumnText(s, 3);
    r.FinishedAt = ColumnText(s, 4);
    r.Status = ColumnText(s, 5);
    r.New = sqlite3_column_int64(s, 6);
    r.Dup = sqlite3_column_int64(s, 7);
    r.Error = ColumnText(s, 8);
    out[it->second].Runs.push_back(std::move(r));
  }
  return out;
}

ErrorOr<std::vector<std::string>> SourceIDs(Store& store) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db, "SELECT source_id FROM sources ORDER BY source_id");
  if (!st) return Fail(st.error());
  std::vector<std::string> ids;
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    ids.push_back(ColumnText(st->get(), 0));
  }
  return ids;
}

ErrorOr<std::optional<ForgetCounts>> CountSource(Store& store, const std::string& source_id) {
  sqlite3* db = store.DB.get();
  auto exists = countOf(db, "SELECT COUNT(*) FROM sources WHERE source_id = ?", source_id);
  if (!exists) return Fail(exists.error());
  if (*exists == 0) return std::optional<ForgetCounts>{};
  ForgetCounts c;
  auto messages = countOf(db, "SELECT COUNT(*) FROM messages WHERE source_id = ?", source_id);
  if (!messages) return Fail(messages.error());
  c.Messages = *messages;
  auto runs = countOf(db, "SELECT COUNT(*) FROM collect_runs WHERE source_id = ?", source_id);
  if (!runs) return Fail(runs.error());
  c.Runs = *runs;
  return std::optional<ForgetCounts>(c);
}

ErrorOr<ForgetCounts> Forget(Store& store, const std::string& source_id,
                             const std::function<void(int64_t)>& progress) {
  sqlite3* db = store.DB.get();
  auto tx = Tx::Begin(store);
  if (!tx) return Fail(tx.error());
  auto exists = countOf(db, "SELECT COUNT(*) FROM sources WHERE source_id = ?", source_id);
  if (!exists) return Fail(exists.error());
  if (*exists == 0) return Err("no source " + util::Quote(source_id) + " in the store");
  // A collection still writing into the source would go on adding
  // messages to a source that is gone. Runs whose collector died are
  // closed first, so only a live one is left open with its process.
  if (auto r = CloseAbandonedRuns(store); !r) return Fail(r.error());
  auto live = countOf(db,
                      "SELECT COUNT(*) FROM collect_runs r JOIN collect_run_owners o ON o.run_id = r.run_id "
                      "WHERE r.source_id = ? AND r.finished_at IS NULL",
                      source_id);
  if (!live) return Fail(live.error());
  if (*live > 0) {
    return Err("a collection into " + util::Quote(source_id) +
               " is still running; forget the source once it has finished");
  }

  ForgetCounts c;
  // The source's figures go first: the triggers that keep them then find
  // no row to update for each message deleted, where they would otherwise
  // look for the source's new first and last time after every one. The
  // index trigger still takes each message out of the full-text index.
  if (auto r = run(db, "DELETE FROM source_figures WHERE source_id = ?", source_id); !r)
    return Fail(r.error());
  auto del = Prepare(
      db, "DELETE FROM messages WHERE rowid IN (SELECT rowid FROM messages WHERE source_id = ? LIMIT " +
              std::to_string(kDeleteChunk) + ")");
  if (!del) return Fail(del.error());
  for (;;) {
    sqlite3_reset(del->get());
    BindText(del->get(), 1, source_id);
    if (sqlite3_step(del->get()) != SQLITE_DONE) return Fail(SqliteError(db));
    const int64_t n = sqlite3_changes64(db);
    if (n == 0) break;
    c.Messages += n;
    if (progress) progress(c.Messages);
  }
  auto marks = run(db, "DELETE FROM store_marks WHERE source_id = ?", source_id);
  if (!marks) return Fail(marks.error());
  c.Marks = *marks;
  if (auto r = run(db,
                   "DELETE FROM collect_run_owners WHERE run_id IN "
                   "(SELECT run_id FROM collect_runs WHERE source_id = ?)",
                   source_id);
      !r) {
    return Fail(r.error());
  }
  auto runs = run(db, "DELETE FROM collect_runs WHERE source_id = ?", source_id);
  if (!runs) return Fail(runs.error());
  c.Runs = *runs;
  if (auto r = run(db, "DELETE FROM sources WHERE source_id = ?", source_id); !r) return Fail(r.error());
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return c;
}

}  // namespace zc::store
