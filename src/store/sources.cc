/*
 * Registers sources with the addresses of their owner, and keeps the record of each collecting run
 * from start to end. EnsureSource settles the addresses, BeginRun opens a run together with a row
 * naming its process and boot, RecordRunCounts updates the figures inside a caller's transaction,
 * and FinishRun closes the run and drops the owner row. A run without finished_at is open;
 * RunOwnerGone decides from the owner row whether its process can still be working.
 * CloseAbandonedRuns uses that to end runs whose process died, and LiveCollector looks for one
 * that is still at work.
 */
#include <signal.h>
#include <unistd.h>

#include "store/store.h"
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

#include "util/files.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::store {

namespace {

std::string NowText() { return util::FormatRFC3339(util::Now()); }

// A run's error as the record keeps it: readable by any UTF-8 reader and
// safe to show as it is, whatever file the text was taken from.
std::string runErrorText(std::string_view text) {
  // The cut comes last, so the limit applies to the text after the other two steps have rewritten
  // it.
  if (text.empty()) return "";
  return util::CutText(util::Shown(util::ValidUTF8(text)), kRunErrorBytes);
}

// The machine's current boot: a run written by a process of an earlier boot
// cannot be running any more, whatever its process id now names.
std::string bootID() {
#if defined(__APPLE__)
  // The boot time serves as an identifier and is only compared for equality. The microseconds are
  // not padded: 1700000000 seconds and 42 microseconds give "1700000000.42".
  struct timeval tv {};
  size_t len = sizeof(tv);
  if (sysctlbyname("kern.boottime", &tv, &len, nullptr, 0) == 0) {
    return std::to_string(tv.tv_sec) + "." + std::to_string(tv.tv_usec);
  }
  // Empty means the boot is unknown. RunOwnerGone then reports the owner as gone, and
  // LiveCollector finds nobody.
  return "";
#else
  // Linux makes a new random id at each boot. The file ends in a newline, which must not become
  // part of the stored id.
  auto id = util::ReadFile("/proc/sys/kernel/random/boot_id");
  return id ? std::string(util::TrimSpace(*id)) : std::string();
#endif
}

// True while process `pid` exists (also when it belongs to another user).
bool processAlive(int64_t pid) {
  // For kill, 0 and negative numbers address process groups, so the answer would not be about one
  // process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
  // may not be signalled by this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Steps `st`, waiting for another writer's lock until `deadline`.
int stepWaiting(sqlite3_stmt* st, std::chrono::steady_clock::time_point deadline) {
  // The deadline is checked only after a step, so at least one attempt is made even when it has
  // already passed. The low byte of the result is its primary code, so extended ones are waited
  // for as well: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  for (;;) {
    const int rc = sqlite3_step(st);
    if (((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() >= deadline) {
      return rc;
    }
    // The statement must be reset before it is tried again; its bindings survive that.
    sqlite3_reset(st);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// " ABC " becomes "abc", and blank entries are dropped, so a list of blanks counts as no addresses
// given. Order and duplicates stay as they are.
std::vector<std::string> Normalize(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    std::string s = util::ToLower(util::TrimSpace(a));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Returns the addresses in force for the source. A new source needs some and is inserted with
// them; a known one given none returns those stored; a known one given some has its list replaced,
// not extended. Kind, channel and display name are used only on insert. It has to run inside the
// caller's transaction, since it reads first and writes by what it found.
ErrorOr<std::vector<std::string>> ensureSource(Store& store, const std::string& source_id,
                                               const std::string& kind, const std::string& channel,
                                               const std::string& display_name,
                                               const std::vector<std::string>& self_addrs) {
  sqlite3* db = store.DB.get();
  const std::vector<std::string> given = Normalize(self_addrs);

  auto sel = Prepare(db, "SELECT self_addrs FROM sources WHERE source_id = ?");
  if (!sel) return Fail(sel.error());
  BindText(sel->get(), 1, source_id);
  const int rc = sqlite3_step(sel->get());
  if (rc == SQLITE_DONE) {
    if (given.empty()) {
      return Err("source " + util::Quote(source_id) +
                 " is new: pass --self with your own address(es) so direction (in/out) can be inferred");
    }
    auto ins = Prepare(db,
                       "INSERT INTO sources (source_id, kind, channel, display_name, self_addrs, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?)");
    if (!ins) return Wrap("register source", ins.error());
    BindText(ins->get(), 1, source_id);
    BindText(ins->get(), 2, kind);
    BindText(ins->get(), 3, channel);
    BindText(ins->get(), 4, display_name);
    BindText(ins->get(), 5, util::JSONStringList(given));
    BindText(ins->get(), 6, NowText());
    if (sqlite3_step(ins->get()) != SQLITE_DONE) return Wrap("register source", SqliteError(db));
    return given;
  }
  if (rc != SQLITE_ROW) return Fail(SqliteError(db));

  if (given.empty()) {
    std::vector<std::string> stored;
    // NULL and empty text both mean that no addresses are on record, which ends in the request for
    // --self below rather than in a parse error.
    if (sqlite3_column_type(sel->get(), 0) != SQLITE_NULL) {
      const std::string text = ColumnText(sel->get(), 0);
      if (!text.empty()) {
        auto parsed = util::ParseJSONStringList(text);
        if (!parsed)
          return Wrap("stored self_addrs for " + util::Quote(source_id) + " are corrupt", parsed.error());
        stored = std::move(*parsed);
      }
    }
    if (stored.empty()) {
      return Err("source " + util::Quote(source_id) + " has no self addresses on record: pass --self");
    }
    return stored;
  }

  // The stored row is not needed from here on; the reset ends the read before the same table is
  // written.
  sel->reset();
  auto upd = Prepare(db, "UPDATE sources SET self_addrs = ? WHERE source_id = ?");
  if (!upd) return Fail(upd.error());
  BindText(upd->get(), 1, util::JSONStringList(given));
  BindText(upd->get(), 2, source_id);
  if (sqlite3_step(upd->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  return given;
}

}  // namespace

ErrorOr<std::vector<std::string>> EnsureSource(Store& store, const std::string& source_id,
                                               const std::string& kind, const std::string& channel,
                                               const std::string& display_name,
                                               const std::vector<std::string>& self_addrs) {
  // Reading the row and writing it is one step under the write lock, so two
  // collectors registering the same new source at once cannot both insert.
  auto tx = Tx::Begin(store);
  if (!tx) return Fail(tx.error());
  auto own = ensureSource(store, source_id, kind, channel, display_name, self_addrs);
  // A refusal, such as a new source without addresses, takes this path too, so nothing is written.
  if (!own) return own;  // the transaction rolls back
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return own;
}

ErrorOr<int64_t> BeginRun(Store& store, const std::string& source_id, const std::string& input_ref) {
  sqlite3* db = store.DB.get();
  // The run and the trace of its process are written together, so no run
  // is ever open without a way to tell whether it still runs.
  auto tx = Tx::Begin(store);
  if (!tx) return Fail(tx.error());
  auto st = Prepare(db, "INSERT INTO collect_runs (source_id, started_at, input_ref) VALUES (?, ?, ?)");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  BindText(st->get(), 2, NowText());
  BindText(st->get(), 3, input_ref);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  // Must be read before the next insert on this connection, which would replace it with the rowid
  // of the owner row.
  const int64_t run_id = static_cast<int64_t>(sqlite3_last_insert_rowid(db));
  // REPLACE lets a new run take over a trace left under the same id, which FinishRun may leave
  // behind.
  auto own = Prepare(db, "INSERT OR REPLACE INTO collect_run_owners (run_id, pid, boot_id) VALUES (?, ?, ?)");
  if (!own) return Fail(own.error());
  BindInt(own->get(), 1, run_id);
  BindInt(own->get(), 2, static_cast<int64_t>(::getpid()));
  BindText(own->get(), 3, bootID());
  if (sqlite3_step(own->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return run_id;
}

// The boot is compared because process ids are reused: a run written by pid 4321 in an earlier
// boot is gone even if some process is 4321 now. Within the same boot, the existence of the pid
// decides.
bool RunOwnerGone(int64_t pid, const std::string& boot_id) {
  const std::string boot = bootID();
  return boot_id != boot || boot.empty() || !processAlive(pid);
}

ErrorOr<bool> HasSource(Store& store, const std::string& source_id) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db, "SELECT 1 FROM sources WHERE source_id = ?");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  const int rc = sqlite3_step(st->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(SqliteError(db));
}

// Succeeds without a change when the source still holds messages, so success does not tell the
// caller that the source was removed. The check and the deletes share one transaction, so no
// message can be added between them.
ErrorOr<void> RemoveEmptySource(Store& store, const std::string& source_id) {
  sqlite3* db = store.DB.get();
  auto tx = Tx::Begin(store);
  if (!tx) return Fail(tx.error());
  auto has = Prepare(db, "SELECT 1 FROM messages WHERE source_id = ? LIMIT 1");
  if (!has) return Fail(has.error());
  BindText(has->get(), 1, source_id);
  const int rc = sqlite3_step(has->get());
  if (rc == SQLITE_ROW) return {};  // it holds mail: kept
  if (rc != SQLITE_DONE) return Fail(SqliteError(db));
  has->reset();
  // The marks have to go with the source: if they stayed, files could pass as unchanged under the
  // same id although none of their messages are stored.
  for (const char* sql :
       {"DELETE FROM store_marks WHERE source_id = ?", "DELETE FROM source_figures WHERE source_id = ?",
        "DELETE FROM sources WHERE source_id = ?"}) {
    auto st = Prepare(db, sql);
    if (!st) return Fail(st.error());
    BindText(st->get(), 1, source_id);
    if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  }
  return tx->Commit();
}

ErrorOr<int64_t> CloseAbandonedRuns(Store& store) {
  sqlite3* db = store.DB.get();
  // The join finds only runs that have an owner row; an open run without one is left as it is.
  auto sel = Prepare(db,
                     "SELECT o.run_id, o.pid, o.boot_id FROM collect_run_owners o "
                     "JOIN collect_runs r ON r.run_id = o.run_id WHERE r.finished_at IS NULL");
  if (!sel) return Fail(sel.error());
  // The ids are gathered first and the runs closed afterwards, so the tables are not changed while
  // the query walks them.
  std::vector<int64_t> dead;
  for (;;) {
    const int rc = sqlite3_step(sel->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    const int64_t run_id = sqlite3_column_int64(sel->get(), 0);
    const int64_t pid = sqlite3_column_int64(sel->get(), 1);
    const std::string run_boot = ColumnText(sel->get(), 2);
    if (RunOwnerGone(pid, run_boot)) dead.push_back(run_id);
  }
  sel->reset();
  int64_t closed = 0;
  for (int64_t run_id : dead) {
    // The counts it committed are already in its row.
    auto st = Prepare(db,
                      "UPDATE collect_runs SET finished_at = ?, status = 'failed', error = 'interrupted' "
                      "WHERE run_id = ? AND finished_at IS NULL");
    if (!st) return Fail(st.error());
    BindText(st->get(), 1, NowText());
    BindInt(st->get(), 2, run_id);
    if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
    // The run may have been finished by someone else since it was selected. The update then
    // matches no row, keeps that outcome and adds 0 here.
    closed += sqlite3_changes(db);
    auto del = Prepare(db, "DELETE FROM collect_run_owners WHERE run_id = ?");
    if (!del) return Fail(del.error());
    BindInt(del->get(), 1, run_id);
    if (sqlite3_step(del->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  }
  return closed;
}

// Returns the first live process found, in no set order. The caller's own process is not left out,
// so a caller with an open run can get its own pid.
ErrorOr<std::optional<int64_t>> LiveCollector(Store& store) {
  sqlite3* db = store.DB.get();
  auto sel = Prepare(db,
                     "SELECT o.pid, o.boot_id FROM collect_run_owners o "
                     "JOIN collect_runs r ON r.run_id = o.run_id WHERE r.finished_at IS NULL");
  if (!sel) return Fail(sel.error());
  // Read once for all rows instead of calling RunOwnerGone, which reads it again on each call.
  const std::string boot = bootID();
  for (;;) {
    const int rc = sqlite3_step(sel->get());
    if (rc == SQLITE_DONE) return std::optional<int64_t>{};
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    const int64_t pid = sqlite3_column_int64(sel->get(), 0);
    if (!boot.empty() && ColumnText(sel->get(), 1) == boot && processAlive(pid))
      return std::optional<int64_t>(pid);
  }
}

// An empty optional means that there is no such source; an empty list means that the source exists
// without usable addresses.
ErrorOr<std::optional<std::vector<std::string>>> SourceSelfAddrs(Store& store, const std::string& source_id) {
  sqlite3* db = store.DB.get();
  auto sel = Prepare(db, "SELECT self_addrs FROM sources WHERE source_id = ?");
  if (!sel) return Fail(sel.error());
  BindText(sel->get(), 1, source_id);
  const int rc = sqlite3_step(sel->get());
  if (rc == SQLITE_DONE) return std::optional<std::vector<std::string>>{};
  if (rc != SQLITE_ROW) return Fail(SqliteError(db));
  std::vector<std::string> addrs;
  const std::string text = ColumnText(sel->get(), 0);
  if (!text.empty()) {
    auto parsed = util::ParseJSONStringList(text);
    // A list that cannot be parsed is read as empty here, while ensureSource reports it as an
    // error.
    if (parsed) addrs = std::move(*parsed);
  }
  return std::optional<std::vector<std::string>>(std::move(addrs));
}

// The figures replace the stored ones, so the caller passes the run's totals so far and not the
// increase. Written in the caller's transaction, they are committed together with its other
// changes, and remain correct for a run that is cut off later.
ErrorOr<void> RecordRunCounts(Tx& tx, int64_t run_id, int64_t messages_new, int64_t messages_dup) {
  sqlite3* db = tx.store().DB.get();
  auto st = Prepare(db, "UPDATE collect_runs SET messages_new = ?, messages_dup = ? WHERE run_id = ?");
  if (!st) return Fail(st.error());
  BindInt(st->get(), 1, messages_new);
  BindInt(st->get(), 2, messages_dup);
  BindInt(st->get(), 3, run_id);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  return {};
}

ErrorOr<void> FinishRun(Store& store, int64_t run_id, int64_t messages_new, int64_t messages_dup,
                        const std::string& status, const std::string& error_text) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db,
                    "UPDATE collect_runs SET finished_at = ?, messages_new = ?, messages_dup = ?, "
                    "status = ?, error = ? WHERE run_id = ?");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, NowText());
  BindInt(st->get(), 2, messages_new);
  BindInt(st->get(), 3, messages_dup);
  BindText(st->get(), 4, status);
  // Only the error text is cleaned and shortened; the status is stored as the caller gives it.
  BindNullableText(st->get(), 5, runErrorText(error_text));
  BindInt(st->get(), 6, run_id);
  // A batch that gave up on another writer's lock ends the run here; its
  // record must still be finished, so this waits longer than the batch.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFinishWaitMillis);
  // When the lock is still held at the deadline, the busy result is returned as an error and the
  // run stays open.
  if (stepWaiting(st->get(), deadline) != SQLITE_DONE) return Fail(SqliteError(db));
  auto del = Prepare(db, "DELETE FROM collect_run_owners WHERE run_id = ?");
  // Both statements share one deadline, but the delete gets at least one attempt even if the
  // update used up the time. A row left behind does no harm to the queries above, since they join
  // only runs without finished_at.
  if (del) {
    BindInt(del->get(), 1, run_id);
    // The run is finished; a trace left behind only costs a row.
    (void)stepWaiting(del->get(), deadline);
  }
  return {};
}

}  // namespace zc::store
