#include "store/search.h"

#include <sqlite3.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "util/text.h"

namespace zc::store {

namespace {

// Scripts written without spaces between words, and Hangul, whose words
// carry their particles attached: the index's default tokenizer keeps a
// whole run of such text as one token, so a word inside it is not a token
// of its own.
bool unspacedScript(uint32_t c) {
  return (c >= 0x0E00 && c <= 0x0EFF)        // Thai, Lao
         || (c >= 0x0F00 && c <= 0x0FFF)     // Tibetan
         || (c >= 0x1000 && c <= 0x109F)     // Myanmar
         || (c >= 0x1780 && c <= 0x17FF)     // Khmer
         || (c >= 0x1100 && c <= 0x11FF)     // Hangul Jamo
         || (c >= 0x2E80 && c <= 0x2FDF)     // CJK radicals
         || (c >= 0x3040 && c <= 0x31FF)     // Hiragana, Katakana, Bopomofo, Hangul compatibility Jamo
         || (c >= 0x3400 && c <= 0x4DBF)     // CJK extension A
         || (c >= 0x4E00 && c <= 0x9FFF)     // CJK unified ideographs
         || (c >= 0xA000 && c <= 0xA4CF)     // Yi
         || (c >= 0xAC00 && c <= 0xD7AF)     // Hangul syllables
         || (c >= 0xF900 && c <= 0xFAFF)     // CJK compatibility ideographs
         || (c >= 0xFF66 && c <= 0xFF9F)     // half-width Katakana
         || (c >= 0x20000 && c <= 0x3FFFF);  // CJK extensions B and later
}

// Whether the index's default tokenizer keeps `c` as part of a token (it
// keeps letters and numbers); punctuation and symbols of the common
// blocks separate tokens.
bool tokenChar(uint32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c >= 0x80 && c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA;  // Latin-1 signs, but ª µ º
  if (c >= 0x2000 && c <= 0x2BFF) return c >= 0x2150 && c <= 0x218F;  // punctuation, arrows, but number forms
  if (c >= 0x3000 && c <= 0x303F) return c == 0x3005 || c == 0x3006;  // CJK punctuation, but 々 〆
  if (c >= 0xFF00 && c <= 0xFF0F) return false;                       // full-width punctuation
  return true;
}

// `word` as an index string: in double quotes, each double quote doubled,
// so whatever it holds is one phrase and never query syntax.
std::string phrase(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// A LIKE pattern (with ESCAPE '\') that finds `text` anywhere.
std::string containsPattern(std::string_view text) {
  std::string out = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The pattern that finds `word` inside the stored JSON list of attachment
// names: the word written as the list writes its strings (a quote or an
// ampersand in a name is stored escaped).
std::string attachmentPattern(const std::string& word) {
  const std::string listed = util::JSONStringList({word});  // ["…"]
  return containsPattern(std::string_view(listed).substr(2, listed.size() - 4));
}

constexpr char kColumns[] =
    "m.id, m.source_id, m.direction, m.ts, m.from_addr, m.to_addrs, m.cc_addrs, m.subject, m.body_text, "
    "m.thread_key, m.has_attachments, m.attachment_names, m.raw_ref, m.collected_at";

constexpr char kLike[] = " LIKE ? ESCAPE '\\'";

}  // namespace

bool MatchedBySubstring(const std::string& word) {
  bool any_token = false;
  std::string_view rest = word;
  while (!rest.empty()) {
    const auto [c, len] = util::FirstRune(rest);
    rest.remove_prefix(len);
    if (unspacedScript(c)) return true;
    if (tokenChar(c)) any_token = true;
  }
  return !any_token;
}

ErrorOr<void> Search(Store& store, const SearchQuery& query, const std::function<void(const Hit&)>& each) {
  sqlite3* db = store.DB.get();
  // Every value from the user is bound, in the order of `binds`; the text
  // of the statement depends only on how many words there are of each
  // kind.
  std::vector<std::string> binds;
  std::string sql;
  if (query.Raw) {
    std::string text;
    for (const std::string& w : query.Words) text += (text.empty() ? "" : " ") + w;
    sql =
        "SELECT m.rowid AS r, f.rank AS s, m.ts AS t FROM messages_fts f JOIN messages m ON m.rowid = "
        "f.rowid "
        "WHERE messages_fts MATCH ?";
    binds.push_back(text);
  } else {
    std::string conditions;
    std::string indexed;  // every word the index can find, all required
    std::vector<std::string> condition_binds;
    for (const std::string& w : query.Words) {
      conditions += conditions.empty() ? "" : " AND ";
      const std::string in_attachments =
          std::string("(m.has_attachments <> 0 AND m.attachment_names") + kLike + ")";
      if (MatchedBySubstring(w)) {
        const std::string pattern = containsPattern(w);
        conditions += std::string("(m.subject") + kLike + " OR m.body_text" + kLike + " OR m.from_addr" +
                      kLike + " OR " + in_attachments + ")";
        condition_binds.insert(condition_binds.end(), {pattern, pattern, pattern, attachmentPattern(w)});
      } else {
        conditions += "(m.rowid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?) OR " +
                      in_attachments + ")";
        condition_binds.insert(condition_binds.end(), {phrase(w), attachmentPattern(w)});
        indexed += (indexed.empty() ? "" : " AND ") + phrase(w);
      }
    }
    if (conditions.empty()) conditions = "0";  // no word: nothing matches
    if (indexed.empty()) {
      sql = "SELECT m.rowid AS r, 0.0 AS s, m.ts AS t FROM messages m WHERE ";
    } else {
      // The rank comes from all the indexed words together; a message that
      // matched one of them only through its attachment names ranks after
      // those the index found.
      sql =
          "WITH h AS MATERIALIZED (SELECT rowid AS rid, bm25(messages_fts) AS score FROM messages_fts WHERE "
          "messages_fts MATCH ?) SELECT m.rowid AS r, COALESCE(h.score, 0.0) AS s, m.ts AS t FROM messages m "
          "LEFT JOIN h ON h.rid = m.rowid WHERE ";
      binds.push_back(indexed);
    }
    sql += "(" + conditions + ")";
    binds.insert(binds.end(), condition_binds.begin(), condition_binds.end());
  }
  if (!query.SourceID.empty()) {
    sql += " AND m.source_id = ?";
    binds.push_back(query.SourceID);
  }
  // The hits are ranked on their rowid, rank and time alone; only those
  // kept are read whole (a common word can match most of the store).
  sql = std::string("SELECT ") + kColumns + ", top.s FROM (" + sql +
        " ORDER BY s, t DESC, r DESC LIMIT ?) AS top JOIN messages m ON m.rowid = top.r "
        "ORDER BY top.s, top.t DESC, top.r DESC";

  auto st = Prepare(db, sql);
  if (!st) return Fail(st.error());
  int index = 1;
  for (const std::string& b : binds) BindText(st->get(), index++, b);
  BindInt(st->get(), index, query.Limit > 0 ? query.Limit : -1);

  Hit hit;
  for (;;) {
    const int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SqliteError(db));
    sqlite3_stmt* s = st->get();
    hit.ID = ColumnText(s, 0);
    hit.SourceID = ColumnText(s, 1);
    hit.Direction = ColumnText(s, 2);
    hit.TS = ColumnText(s, 3);
    hit.From = ColumnText(s, 4);
    hit.ToAddrs = ColumnText(s, 5);
    hit.CcAddrs = ColumnText(s, 6);
    hit.Subject = ColumnText(s, 7);
    hit.BodyText = ColumnText(s, 8);
    hit.ThreadKey = ColumnText(s, 9);
    hit.HasAttachments = sqlite3_column_int64(s, 10);
    hit.AttachmentNames = ColumnText(s, 11);
    hit.RawRef = ColumnText(s, 12);
    hit.CollectedAt = ColumnText(s, 13);
    hit.Rank = sqlite3_column_double(s, 14);
    each(hit);
  }
  return {};
}

}  // namespace zc::store
