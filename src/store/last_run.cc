/*
 * Reads the newest run of one source, newest meaning the highest run_id, and shows it as
 * interrupted when it never finished and the process that opened it is gone.
 */
#include <sqlite3.h>

#include "store/store.h"

namespace zc::store {

ErrorOr<std::optional<RunRecord>> LastRun(Store& store, const std::string& source_id) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db,
                    "SELECT started_at, COALESCE(finished_at, ''), COALESCE(status, ''), "
                    "COALESCE(messages_new, 0), COALESCE(messages_dup, 0), COALESCE(error, ''), run_id "
                    "FROM collect_runs WHERE source_id = ? ORDER BY run_id DESC LIMIT 1");
  if (!st) return Fail(st.error());
  sqlite3_bind_text(st->get(), 1, source_id.data(), static_cast<int>(source_id.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_DONE) return std::optional<RunRecord>{};
  if (rc != SQLITE_ROW) return tl::unexpected(SqliteError(db));
  RunRecord r;
  r.StartedAt = ColumnText(st->get(), 0);
  r.FinishedAt = ColumnText(st->get(), 1);
  r.Status = ColumnText(st->get(), 2);
  r.New = sqlite3_column_int64(st->get(), 3);
  r.Dup = sqlite3_column_int64(st->get(), 4);
  r.Error = ColumnText(st->get(), 5);
  if (r.FinishedAt.empty()) {
    // Never finished: its collector may be gone (see ReadStatus).
    auto own = Prepare(db, "SELECT pid, boot_id FROM collect_run_owners WHERE run_id = ?");
    // This lookup never fails the call: if it cannot be prepared or finds no owner row, the status
    // stays as stored, empty when the run has none.
    if (own) {
      BindInt(own->get(), 1, sqlite3_column_int64(st->get(), 6));
      if (sqlite3_step(own->get()) == SQLITE_ROW &&
          RunOwnerGone(sqlite3_column_int64(own->get(), 0), ColumnText(own->get(), 1))) {
        // Only the returned record changes here; the row itself stays open until
        // CloseAbandonedRuns or FinishRun writes to it.
        r.Status = "interrupted";
      }
    }
  }
  return std::optional<RunRecord>(std::move(r));
}

}  // namespace zc::store
