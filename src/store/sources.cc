#include "store/store.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::store {

namespace {

std::string NowText() { return util::FormatRFC3339(util::Now()); }

// A run's error as the record keeps it: readable by any UTF-8 reader and
// safe to show as it is, whatever file the text was taken from.
std::string runErrorText(std::string_view text) {
  if (text.empty()) return "";
  return util::CutText(util::Shown(util::ValidUTF8(text)), kRunErrorBytes);
}

std::vector<std::string> Normalize(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const std::string& a : addrs) {
    std::string s = util::ToLower(util::TrimSpace(a));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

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
    if (sqlite3_column_type(sel->get(), 0) != SQLITE_NULL) {
      const std::string text = ColumnText(sel->get(), 0);
      std::string why;
      if (!text.empty() && !util::ParseJSONStringList(text, &stored, &why)) {
        return Wrap("stored self_addrs for " + util::Quote(source_id) + " are corrupt", Error(why));
      }
    }
    if (stored.empty()) {
      return Err("source " + util::Quote(source_id) + " has no self addresses on record: pass --self");
    }
    return stored;
  }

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
  if (!own) return own;  // the transaction rolls back
  if (auto r = tx->Commit(); !r) return Fail(r.error());
  return own;
}

ErrorOr<int64_t> BeginRun(Store& store, const std::string& source_id, const std::string& input_ref) {
  sqlite3* db = store.DB.get();
  auto st = Prepare(db, "INSERT INTO collect_runs (source_id, started_at, input_ref) VALUES (?, ?, ?)");
  if (!st) return Fail(st.error());
  BindText(st->get(), 1, source_id);
  BindText(st->get(), 2, NowText());
  BindText(st->get(), 3, input_ref);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db));
}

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
  BindNullableText(st->get(), 5, runErrorText(error_text));
  BindInt(st->get(), 6, run_id);
  if (sqlite3_step(st->get()) != SQLITE_DONE) return Fail(SqliteError(db));
  return {};
}

}  // namespace zc::store
