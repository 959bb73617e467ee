#include "store/store.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/time.h"

namespace zc::store {

std::string Message::ID() const {
  util::Sha256 h;
  h.Update(SourceID);
  h.Update("|");
  if (!MessageID.empty()) {
    h.Update(MessageID);
  } else {
    // No Message-ID: the message is known by its content.
    h.Update("content:");
    h.Update(util::Sha256Hex(BodyText).substr(0, 16));
    h.Update("|");
    h.Update(From);
    h.Update("|");
    h.Update(Subject);
  }
  h.Update("|");
  h.Update(TS);
  return h.HexDigest();
}

ErrorOr<bool> Insert(Tx& tx, const Message& m) {
  Store& store = tx.store();
  sqlite3* db = store.DB.get();
  if (!store.insert_message) {
    auto st = Prepare(db,
                      "INSERT OR IGNORE INTO messages (id, source_id, direction, ts, from_addr, to_addrs, "
                      "cc_addrs, subject, body_text, thread_key, has_attachments, attachment_names, "
                      "raw_ref, collected_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return Fail(st.error());
    store.insert_message = std::move(*st);
  }
  sqlite3_stmt* st = store.insert_message.get();
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  BindText(st, 1, m.ID());
  BindText(st, 2, m.SourceID);
  BindText(st, 3, m.Direction);
  BindText(st, 4, m.TS);
  BindText(st, 5, m.From);
  BindText(st, 6, util::JSONStringList(m.To));
  BindText(st, 7, util::JSONStringList(m.Cc));
  BindText(st, 8, m.Subject);
  BindText(st, 9, m.BodyText);
  BindText(st, 10, m.ThreadKey);
  BindInt(st, 11, m.HasAttachments ? 1 : 0);
  BindText(st, 12, util::JSONStringList(m.AttachmentNames));
  BindText(st, 13, m.RawRef);
  BindText(st, 14, util::FormatRFC3339(util::Now()));
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    Error e = SqliteError(db);
    sqlite3_reset(st);
    return Fail(std::move(e));
  }
  const bool added = sqlite3_changes(db) > 0;
  sqlite3_reset(st);
  return added;
}

}  // namespace zc::store
