
#include "store/store.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::store {

namespace {

ErrorOr<int64_t> Count(sqlite3* db, const char* sql) {
  auto st = Prepare(db, sql);
  if (!st) return Fail(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return Fail(SqliteError(db));
  return static_cast<int64_t>(sqlite3_column_int64(st->get(), 0));
}

constexpr char kPerSource[] = R"sql(
SELECT s.source_id, s.kind, s.channel,
       COALESCE(SUM(CASE WHEN m.direction = 'in' THEN 1 ELSE 0 END), 0),
       COALESCE(SUM(CASE WHEN m.direction = 'out' THEN 1 ELSE 0 END), 0),
       COALESCE(MIN(NULLIF(m.ts, '')), ''),
       COALESCE(MAX(NULLIF(m.ts, '')), ''),
       COUNT(DISTINCT m.thread_key),
       COALESCE((SELECT COALESCE(r.finished_at, r.started_at) FROM collect_runs r
                 WHERE r.source_id = s.source_id ORDER BY r.run_id DESC LIMIT 1), ''),
       COALESCE((SELECT COALESCE(r.status, 'running') FROM collect_runs r
                 WHERE r.source_id = s.source_id ORDER BY r.run_id DESC LIMIT 1), '')
FROM sources s LEFT JOIN messages m ON m.source_id = s.source_id
GROUP BY s.source_id
ORDER BY s.source_id
)sql";

// The same ten columns from the figures the store keeps per source
// (source_figures), without reading a message.
constexpr char kPerSourceKept[] = R"sql(
SELECT s.source_id, s.kind, s.channel,
       COALESCE(f.n_in, 0), COALESCE(f.n_out, 0),
       COALESCE(f.first_ts, ''), COALESCE(f.last_ts, ''),
       COALESCE(f.threads, 0),
       COALESCE((SELECT COALESCE(r.finished_at, r.started_at) FROM collect_runs r
                 WHERE r.source_id = s.source_id ORDER BY r.run_id DESC LIMIT 1), ''),
       COALESCE((SELECT COALESCE(r.status, 'running') FROM collect_runs r
                 WHERE r.source_id = s.source_id ORDER BY r.run_id DESC LIMIT 1), '')
FROM sources s LEFT JOIN source_figures f ON f.source_id = s.source_id
ORDER BY s.source_id
)sql";

// Whether the store keeps its per-source figures: a store of the first
// schema version, opened without applying the schema, does not.
ErrorOr<bool> keepsFigures(sqlite3* db) {
  auto n = Count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'source_figures'");
  if (!n) return Fail(n.error());
  return *n > 0;
}

// A last run shown as "running" whose collector is gone (killed, or the
// machine restarted) shows as "interrupted": what the next collection will
// record, told now without writing. A run of an older build, which left no
// trace of its process, stays "running". A store of the first version has
// no traces at all.
ErrorOr<void> markInterrupted(sqlite3* db, Status& status) {
  auto has =
      Count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'collect_run_owners'");
  if (!has) return Fail(has.error());
  if (*has == 0) return {};
  auto st =
      Prepare(db,
              "SELECT o.pid, o.boot_id FROM collect_runs r JOIN collect_run_owners o ON o.run_id = r.run_id "
              "WHERE r.run_id = (SELECT MAX(run_id) FROM collect_runs WHERE source_id = ?1) "
              "AND r.finished_at IS NULL");
  if (!st) return Fail(st.error());
  for (SourceStatus& src : status.Sources) {
    if (src.LastRunOK != "running") continue;
    sqlite3_reset(st->get());
    BindText(st->get(), 1, src.SourceID);
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    if (RunOwnerGone(sqlite3_column_int64(st->get(), 0), ColumnText(st->get(), 1)))
      src.LastRunOK = "interrupted";
  }
  return {};
}

// What a person needs beside the counts: the store's size and schema
// version, each source's own addresses and its last run's error.
ErrorOr<void> readDetails(Store& store, Status& status) {
  sqlite3* db = store.DB.get();
  for (const char* suffix : {"", "-wal"}) {
    status.SizeBytes += util::InfoOf(store.Path + suffix).Size;
  }
  auto version = Prepare(db, "SELECT value FROM schema_meta WHERE key = 'schema_version'");
  if (!version) return Fail(version.error());
  if (sqlite3_step(version->get()) == SQLITE_ROW) status.SchemaVersion = ColumnText(version->get(), 0);

  auto st = Prepare(db,
                    "SELECT s.self_addrs, COALESCE((SELECT r.error FROM collect_runs r WHERE r.source_id = "
                    "s.source_id ORDER BY r.run_id DESC LIMIT 1), '') FROM sources s WHERE s.source_id = ?1");
  if (!st) return Fail(st.error());
  for (SourceStatus& src : status.Sources) {
    sqlite3_reset(st->get());
    BindText(st->get(), 1, src.SourceID);
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) continue;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    // Written by this program as a JSON list; anything else shows nothing.
    src.SelfAddrs = util::ParseJSONStringList(ColumnText(st->get(), 0)).value_or(std::vector<std::string>{});
    src.LastRunError = ColumnText(st->get(), 1);
  }
  return markInterrupted(db, status);
}

}  // namespace

ErrorOr<Status> ReadStatus(Store& store, Status* partial) {
  sqlite3* db = store.DB.get();
  Status status;
  status.Path = store.Path;
  auto kept = keepsFigures(db);
  if (!kept) return Fail(kept.error());
  if (*kept) {
    // Every message row is counted in the figures of its source_id.
    auto messages = Count(db, "SELECT COALESCE(SUM(n_in + n_out), 0) FROM source_figures");
    if (!messages) return Fail(messages.error());
    status.Messages = *messages;
    // The full-text table keeps no rows of its own: scanning it scans its
    // content table, messages, so it reports as many rows as that holds.
    // Preparing the count still checks that the table is there and usable.
    auto fts = Prepare(db, "SELECT COUNT(*) FROM messages_fts");
    if (!fts) return Fail(fts.error());
    status.FTSRows = status.Messages;
  } else {
    auto messages = Count(db, "SELECT COUNT(*) FROM messages");
    if (!messages) return Fail(messages.error());
    status.Messages = *messages;
    auto fts = Count(db, "SELECT COUNT(*) FROM messages_fts");
    if (!fts) return Fail(fts.error());
    status.FTSRows = *fts;
  }

  auto st = Prepare(db, *kept ? kPerSourceKept : kPerSource);
  if (!st) return Fail(st.error());
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      Error e = SqliteError(db);
      if (partial != nullptr) *partial = status;
      return Fail(std::move(e));
    }
    sqlite3_stmt* s = st->get();
    SourceStatus src;
    src.SourceID = ColumnText(s, 0);
    src.Kind = ColumnText(s, 1);
    src.Channel = ColumnText(s, 2);
    src.In = sqlite3_column_int64(s, 3);
    src.Out = sqlite3_column_int64(s, 4);
    src.FirstTS = ColumnText(s, 5);
    src.LastTS = ColumnText(s, 6);
    src.Threads = sqlite3_column_int64(s, 7);
    src.LastRunAt = ColumnText(s, 8);
    src.LastRunOK = ColumnText(s, 9);
    status.Sources.push_back(std::move(src));
  }
  if (auto r = readDetails(store, status); !r) {
    if (partial != nullptr) *partial = status;
    return Fail(r.error());
  }
  return status;
}

}  // namespace zc::store
