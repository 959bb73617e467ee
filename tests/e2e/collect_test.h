#pragma once

// Shared pieces of the end-to-end tests that attack a running collection:
// a large generated mbox and a direct look into the store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace zc::e2e {

// `count` distinct messages in mbox form. Every message has the word
// "corpusword" in its body and a subject "mail <i>", so a search can find
// each of them; `pad` bytes of text make the bodies larger.
inline std::string generatedMbox(int count, size_t pad = 200) {
  std::string filler;
  for (size_t i = 0; filler.size() < pad; ++i) filler += "lorem" + std::to_string(i % 97) + " ";
  std::string mbox;
  mbox.reserve(static_cast<size_t>(count) * (pad + 300));
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    mbox +=
        "From sender@example.org Thu Mar 13 09:12:44 2025\n"
        "From: Sender <sender" +
        n +
        "@example.org>\nTo: me@example.com\n"
        "Subject: mail " +
        n + "\nMessage-ID: <m" + n +
        "@example.org>\n"
        "Date: Thu, 13 Mar 2025 09:12:44 +0000\n\ncorpusword body" +
        n + " " + filler + "\n\n";
  }
  return mbox;
}

// A read-write look into a store with the system's SQLite.
class StoreDb {
 public:
  explicit StoreDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  }
  ~StoreDb() { sqlite3_close(db_); }
  StoreDb(const StoreDb&) = delete;
  StoreDb& operator=(const StoreDb&) = delete;

  // The first column of the first row as text ("<null>" for NULL, "<none>"
  // when there is no row, "<error: ...>" when the statement fails).
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return "<error: " + std::string(sqlite3_errmsg(db_)) + ">";
    }
    std::string out = "<none>";
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* p = sqlite3_column_text(st, 0);
      out = p == nullptr ? "<null>" : reinterpret_cast<const char*>(p);
    } else if (rc != SQLITE_DONE) {
      out = "<error: " + std::string(sqlite3_errmsg(db_)) + ">";
    }
    sqlite3_finalize(st);
    return out;
  }
  int64_t Int(const std::string& sql) {
    const std::string t = Text(sql);
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    EXPECT_TRUE(!t.empty() && *end == '\0') << sql << " gave " << t;
    return v;
  }
  // Runs statements without results; the error text, or "" on success.
  std::string Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
    std::string out = msg != nullptr ? msg : "error";
    sqlite3_free(msg);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zc::e2e
