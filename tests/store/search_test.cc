#include "store/search.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace zc::store {
namespace {

// Which words go to the substring match is checked against SQLite's own
// tokenizer: a word is matched by substring exactly when the index, given
// the word as a phrase, does not find it in a text written the way its
// script writes it.
TEST(SearchTest, SubstringMatchingIsForWhatTheIndexCannotFind) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Case {
    std::string word, text;
  };
  const Case cases[] = {
      {"zoe@example.org", "write to zoe@example.org today"},
      {"café", "un café noir"},
      {"naïve", "a naïve plan"},
      {"Ünïcödé", "ÜNÏCÖDÉ text"},
      {"100%", "up 100% now"},
      {"o'brien-smith", "ask o'brien-smith first"},
      {"会議", "明日の会議は十時からです"},
      {"十時", "明日の会議は十時からです"},
      {"東京Tower", "東京Towerに行く"},
      {"ภาษา", "ฉันเรียนภาษาไทย"},
      {"한국어", "한국어를 배워요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (1, ?)", -1, &ins, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(ins, 1, c.text.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_finalize(ins);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t WHERE t MATCH ?", -1, &q, nullptr), SQLITE_OK);
    std::string phrase = "\"";
    for (char ch : c.word) phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    phrase += "\"";
    sqlite3_bind_text(q, 1, phrase.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    const bool indexed = sqlite3_column_int(q, 0) == 1;
    sqlite3_finalize(q);
    EXPECT_EQ(MatchedBySubstring(c.word), !indexed);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
  // Words the index holds nothing of.
  for (const char* word : {"%", "\u2014", "--", "'", "\u3002"}) {
    EXPECT_TRUE(MatchedBySubstring(word)) << word;
  }
}

}  // namespace
}  // namespace zc::store
