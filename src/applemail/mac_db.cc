/*
 * Reads SQLite databases that other programs own, to learn what an account folder is called and
 * whether a message is marked deleted. Both readers open through OpenForeignDB and check the
 * columns with ColumnsOf before preparing a query, so an unexpected layout gives an empty answer,
 * not an error. The deleted lookup prepares its statement once, in the constructor, and reruns it
 * for each message.
 */
#include "applemail/mac_db.h"

#include <charconv>
#include <map>
#include <utility>

#include "applemail/discover.h"
#include "util/listing.h"
#include "util/text.h"

namespace zc::applemail {
namespace {

// A writer holds its lock for a moment; a run does not wait longer.
constexpr int kBusyMs = 250;

// Opens the file read only with the URI parameters `params`; null when its
// schema cannot be read.
store::Db openWith(const std::string& path, const char* params) {
  const std::string uri = "file:" + store::URIPath(path) + "?" + params;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // Owned before the result is checked: SQLite usually hands back a handle even when opening
  // fails, and it still has to be closed.
  store::Db db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), kBusyMs);
  // Opening alone normally reads nothing, so a lock or a file that is no database first shows up
  // in this query. The busy timeout has to be set before it.
  if (!store::Exec(db.get(), "SELECT count(*) FROM sqlite_master")) return nullptr;
  return db;
}

// Lowers case and makes each run of white space one blank, with none at either end: "  Hello \t
// World " becomes "hello world".
std::string trimmedLower(std::string_view s) {
  std::string out;
  bool space = false;
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return util::ToLower(out);
}

}  // namespace

store::Db OpenForeignDB(const std::string& path) {
  if (store::Db db = openWith(path, "mode=ro")) return db;
  // With immutable=1 SQLite takes no locks and ignores a write-ahead log, so changes still in that
  // log go unseen; hence the second place.
  return openWith(path, "mode=ro&immutable=1");
}

std::set<std::string> ColumnsOf(sqlite3* db, const std::string& table) {
  std::set<std::string> out;
  auto st = store::Prepare(db, "SELECT name FROM pragma_table_info(?)");
  if (!st) return out;
  store::BindText(st->get(), 1, table);
  while (sqlite3_step(st->get()) == SQLITE_ROW) out.insert(util::ASCIILower(store::ColumnText(st->get(), 0)));
  // Names are stored in lower case, so callers must look them up that way.
  return out;
}

int64_t MessageNumber(std::string_view base) {
  const size_t dot = base.find('.');
  if (dot == 0 || dot == std::string_view::npos) return -1;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(base.data(), base.data() + dot, n);
  // The digits must fill the name up to its first dot: "123.partial.emlx" gives 123, while
  // "12a.emlx" and a number too large for int64_t give -1.
  if (ec != std::errc() || end != base.data() + dot || n < 0) return -1;
  return n;
}

std::map<std::string, AccountInfo> ReadAccounts(const std::string& path) {
  std::map<std::string, AccountInfo> out;
  store::Db db = OpenForeignDB(path);
  if (!db) return out;
  const std::set<std::string> cols = ColumnsOf(db.get(), "ZACCOUNT");
  if (cols.count("zidentifier") == 0) return out;
  // Columns that are not there read as NULL.
  auto col = [&](const char* name, const char* alias) {
    return std::string(cols.count(util::ASCIILower(name)) != 0 ? std::string("a.") + name : "NULL") + " AS " +
           alias;
  };
  const bool parent = cols.count("zparentaccount") != 0 && cols.count("z_pk") != 0;
  auto pcol = [&](const char* name, const char* alias) {
    return std::string(parent && cols.count(util::ASCIILower(name)) != 0 ? std::string("p.") + name
                                                                         : "NULL") +
           " AS " + alias;
  };
  // Absent columns still take their place as NULL, so the positions 0 to 4 read below hold for
  // every layout. The left join keeps accounts that have no parent.
  const std::string sql = "SELECT a.ZIDENTIFIER, " + col("ZACCOUNTDESCRIPTION", "d") + ", " +
                          col("ZUSERNAME", "u") + ", " + pcol("ZACCOUNTDESCRIPTION", "pd") + ", " +
                          pcol("ZUSERNAME", "pu") + " FROM ZACCOUNT a" +
                          (parent ? " LEFT JOIN ZACCOUNT p ON p.Z_PK = a.ZPARENTACCOUNT" : "");
  auto st = store::Prepare(db.get(), sql);
  if (!st) return out;
  while (sqlite3_step(st->get()) == SQLITE_ROW) {
    const std::string id = store::ColumnText(st->get(), 0);
    if (id.empty()) continue;
    AccountInfo info;
    info.Name = util::ValidUTF8(store::ColumnText(st->get(), 1));
    if (info.Name.empty()) info.Name = util::ValidUTF8(store::ColumnText(st->get(), 3));
    info.Address = util::ValidUTF8(store::ColumnText(st->get(), 2));
    if (info.Address.empty()) info.Address = util::ValidUTF8(store::ColumnText(st->get(), 4));
    out[util::ASCIILower(id)] = std::move(info);
  }
  return out;
}

EnvelopeIndex::EnvelopeIndex(const std::string& root) {
  const std::string path = util::JoinPath(util::JoinPath(root, "MailData"), "Envelope Index");
  db_ = OpenForeignDB(path);
  if (!db_) return;
  const std::set<std::string> messages = ColumnsOf(db_.get(), "messages");
  const std::set<std::string> subjects = ColumnsOf(db_.get(), "subjects");
  if (messages.count("deleted") == 0 || messages.count("subject") == 0 || subjects.count("subject") == 0) {
    db_.reset();
    return;
  }
  auto st = store::Prepare(db_.get(),
                           "SELECT m.deleted, s.subject FROM messages m LEFT JOIN subjects s ON s.ROWID = "
                           "m.subject WHERE m.ROWID = ?");
  if (!st) {
    db_.reset();
    return;
  }
  // Set last, so a failure at any earlier step leaves st_ null and Usable() false.
  st_ = std::move(*st);
}

bool EnvelopeIndex::Deleted(int64_t number, std::string_view subject) {
  if (!st_ || number < 0) return false;
  sqlite3_stmt* s = st_.get();
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, number);
  if (sqlite3_step(s) != SQLITE_ROW) return false;
  const bool deleted = sqlite3_column_int64(s, 0) != 0;
  const std::string indexed = trimmedLower(store::ColumnText(s, 1));
  // Ends the read here, so no lock stays on Mail's index between calls; the columns have been
  // taken out by now.
  sqlite3_reset(s);
  if (!deleted) return false;
  // The index keeps a reply's subject without its "Re: ": the file's
  // subject ends with the index's.
  const std::string own = trimmedLower(subject);
  // Every text ends with the empty one, so an empty indexed subject matches only an empty subject
  // in the file.
  if (indexed.empty()) return own.empty();
  return own.size() >= indexed.size() &&
         own.compare(own.size() - indexed.size(), indexed.size(), indexed) == 0;
}

}  // namespace zc::applemail
