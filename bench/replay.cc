// bench_replay: the store's own speed for the rows a drop stored.
//
//   bench_replay replay FROM.db TO.db [PAGE_SIZE]   inserts every row of
//       FROM's messages table, in rowid order, into a fresh store TO (same
//       schema, same connection settings, pages of PAGE_SIZE bytes, default
//       4096: SQLite's own default), one INSERT per row, 500 rows per
//       transaction; prints rows, seconds and rows/s.
//   bench_replay replay-store FROM.db TO.db [no-figures]   the same rows
//       into a fresh store made as a drop makes one: the store's page size,
//       500 rows per statement and per transaction, the full-text merging of
//       a bulk load, and SQLite's 2 MB page cache. Single-threaded: the
//       store's own pace for these rows, which a drop is compared with.
//       With no-figures the triggers that keep the per-source summary
//       figures are dropped first: the difference is what they cost.
//   bench_replay hash FILE              hashes FILE as a drop does; prints
//       seconds and MB/s.
//   bench_replay reads DB               the reads the desktop extension makes,
//       on a read-only connection opened afresh for each round: a full-text
//       search over subject and body (newest 20), one thread by thread_key,
//       and the store summary; prints the median milliseconds of each.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "mbox/drop.h"
#include "store/insert_batch.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "util/sha256.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int die(const std::string& msg) {
  std::fprintf(stderr, "bench_replay: %s\n", msg.c_str());
  return 1;
}

// Makes an empty store file with pages of `page_size`: the store keeps the
// page size of a file that already exists.
bool makeWithPageSize(const std::string& path, int page_size) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(path.c_str(), &raw) != SQLITE_OK) return false;
  zc::store::Db db(raw);
  const std::string sql = "PRAGMA page_size = " + std::to_string(page_size) +
                          "; CREATE TABLE bench_page_size(x); DROP TABLE bench_page_size;";
  return static_cast<bool>(zc::store::Exec(db.get(), sql.c_str()));
}

int replay(const std::string& from, const std::string& to, int page_size) {
  using namespace zc::store;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix, ec);
  if (!makeWithPageSize(to, page_size)) return die("make " + to);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return die("open " + from);
  }
  Db src(raw);
  auto out = Open(to);
  if (!out) return die(out.error().Message());
  auto rd = Prepare(src.get(), std::string("SELECT ") + kMessageColumns + " FROM messages ORDER BY rowid");
  if (!rd) return die(rd.error().Message());
  auto ins = Prepare(out->DB.get(), InsertSQL(1));
  if (!ins) return die(ins.error().Message());

  const auto t0 = std::chrono::steady_clock::now();
  int64_t rows = 0;
  bool open = false;
  sqlite3_stmt* r = rd->get();
  sqlite3_stmt* w = ins->get();
  while (sqlite3_step(r) == SQLITE_ROW) {
    if (!open) {
      if (auto b = Exec(out->DB.get(), "BEGIN IMMEDIATE"); !b) return die(b.error().Message());
      open = true;
    }
    for (int c = 0; c < kMessageColumnCount; ++c) {
      if (sqlite3_column_type(r, c) == SQLITE_INTEGER) {  // has_attachments
        sqlite3_bind_int64(w, c + 1, sqlite3_column_int64(r, c));
      } else {
        sqlite3_bind_text64(w, c + 1, reinterpret_cast<const char*>(sqlite3_column_text(r, c)),
                            static_cast<sqlite3_uint64>(sqlite3_column_bytes(r, c)), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
      }
    }
    if (sqlite3_step(w) != SQLITE_DONE) return die(sqlite3_errmsg(out->DB.get()));
    sqlite3_reset(w);
    if (++rows % 500 == 0) {
      if (auto c = Exec(out->DB.get(), "COMMIT"); !c) return die(c.error().Message());
      open = false;
    }
  }
  if (open) {
    if (auto c = Exec(out->DB.get(), "COMMIT"); !c) return die(c.error().Message());
  }
  const double secs = since(t0);
  rd->reset();
  ins->reset();
  (void)out->Close();
  std::printf("replay: %lld rows in %.2f s = %.0f rows/s\n", static_cast<long long>(rows), secs,
              static_cast<double>(rows) / secs);
  return 0;
}

int replayLikeStore(const std::string& from, const std::string& to, bool figures) {
  using namespace zc::store;
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix, ec);
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return die("open " + from);
  }
  Db src(raw);
  auto out = Open(to);
  if (!out) return die(out.error().Message());
  auto rd = Prepare(src.get(), std::string("SELECT ") + kMessageColumns + " FROM messages ORDER BY rowid");
  if (!rd) return die(rd.error().Message());
  constexpr int kRows = 500;
  std::vector<Stmt> ins(kRows + 1);

  const auto t0 = std::chrono::steady_clock::now();
  int64_t rows = 0;
  {
    // A bulk load's merging, but neither its larger page cache nor its
    // second thread: those are what a drop adds.
    sqlite3* db = out->DB.get();
    const std::string automerge = "INSERT INTO messages_fts(messages_fts, rank) VALUES('automerge', " +
                                  std::to_string(kBulkAutomerge) + ")";
    if (!Exec(db, automerge.c_str())) return die(sqlite3_errmsg(db));
    if (!figures && !Exec(db,
                          "DROP TRIGGER messages_figures_ai; DROP TRIGGER messages_figures_ad;"
                          " DROP TRIGGER messages_figures_au;")) {
      return die(sqlite3_errmsg(db));
    }
    sqlite3_stmt* r = rd->get();
    // Copies of one batch's values, bound to one statement of that many rows.
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<int64_t>> ints;
    auto flush = [&]() -> bool {
      const size_t n = texts.size();
      if (n == 0) return true;
      Stmt& st = ins[n];
      if (!st) {
        auto p = Prepare(db, InsertSQL(n));
        if (!p) return false;
        st = std::move(*p);
      }
      for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < kMessageColumnCount; ++c) {
          const int at = static_cast<int>(i) * kMessageColumnCount + c + 1;
          if (c == 10) {
            sqlite3_bind_int64(st.get(), at, ints[i][0]);
          } else {
            sqlite3_bind_text64(st.get(), at, texts[i][c].data(), texts[i][c].size(), SQLITE_STATIC,
                                SQLITE_UTF8);
          }
        }
      }
      if (!Exec(db, "BEGIN IMMEDIATE")) return false;
      if (sqlite3_step(st.get()) != SQLITE_DONE) return false;
      sqlite3_reset(st.get());
      if (!Exec(db, "COMMIT")) return false;
      texts.clear();
      ints.clear();
      return true;
    };
    while (sqlite3_step(r) == SQLITE_ROW) {
      std::vector<std::string> t(kMessageColumnCount);
      for (int c = 0; c < kMessageColumnCount; ++c) {
        if (c == 10) continue;  // has_attachments
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(r, c));
        t[c].assign(p == nullptr ? "" : p, static_cast<size_t>(sqlite3_column_bytes(r, c)));
      }
      ints.push_back({sqlite3_column_int64(r, 10)});
      texts.push_back(std::move(t));
      ++rows;
      if (texts.size() == kRows && !flush()) return die(sqlite3_errmsg(db));
    }
    if (!flush()) return die(sqlite3_errmsg(db));
  }
  const double secs = since(t0);
  rd->reset();
  ins.clear();
  (void)out->Close();
  std::printf("replay: %lld rows in %.2f s = %.0f rows/s\n", static_cast<long long>(rows), secs,
              static_cast<double>(rows) / secs);
  return 0;
}

int hash(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  auto h = zc::util::HashFile(path);
  if (!h) return die(h.error().Message());
  const double secs = since(t0);
  std::error_code ec;
  const double mb = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
  std::printf("hash: %s %.0f MB in %.2f s = %.0f MB/s\n", h->c_str(), mb, secs, mb / secs);
  return 0;
}

// CPU milliseconds of this process so far: steadier than wall time on a
// machine that others keep busy.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int reads(const std::string& path) {
  using namespace zc::store;
  auto openRO = [&]() {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    return Db(raw);
  };
  // Search words and thread keys from 20 messages spread over the store:
  // the first word of four letters or more of each body.
  std::vector<std::string> words, threads;
  {
    Db db = openRO();
    auto n = Prepare(db.get(), "SELECT MAX(rowid) FROM messages");
    if (!n || sqlite3_step(n->get()) != SQLITE_ROW) return die("read " + path);
    const int64_t max = sqlite3_column_int64(n->get(), 0);
    auto row = Prepare(db.get(),
                       "SELECT body_text, thread_key FROM messages WHERE rowid >= ? ORDER BY rowid LIMIT 1");
    if (!row) return die(row.error().Message());
    for (int i = 0; i < 20; ++i) {
      sqlite3_reset(row->get());
      sqlite3_bind_int64(row->get(), 1, 1 + max * i / 20);
      if (sqlite3_step(row->get()) != SQLITE_ROW) continue;
      const std::string body = ColumnText(row->get(), 0);
      threads.push_back(ColumnText(row->get(), 1));
      std::string w;
      for (char c : body + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) {
          w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (w.size() >= 4) {
          break;
        } else {
          w.clear();
        }
      }
      if (w.size() >= 4) words.push_back(w);
    }
  }
  std::vector<double> fts, thread, status, fts_cpu, thread_cpu, status_cpu;
  int64_t found = 0;
  for (int round = 0; round < 7; ++round) {
    Db db = openRO();
    auto q = Prepare(
        db.get(),
        "SELECT m.id, m.subject, m.ts FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid "
        "WHERE messages_fts MATCH ? ORDER BY m.ts DESC LIMIT 20");
    auto t = Prepare(
        db.get(),
        "SELECT id, ts, from_addr, subject, body_text FROM messages WHERE thread_key = ? ORDER BY ts");
    if (!q || !t) return die("prepare");
    for (const std::string& w : words) {
      const std::string match = "{subject body_text} : \"" + w + "\"";
      const double c0 = cpuMs();
      const auto t0 = std::chrono::steady_clock::now();
      sqlite3_reset(q->get());
      sqlite3_bind_text(q->get(), 1, match.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(q->get()) == SQLITE_ROW) ++found;
      fts.push_back(since(t0) * 1000);
      fts_cpu.push_back(cpuMs() - c0);
    }
    for (const std::string& k : threads) {
      const double c0 = cpuMs();
      const auto t0 = std::chrono::steady_clock::now();
      sqlite3_reset(t->get());
      sqlite3_bind_text(t->get(), 1, k.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(t->get()) == SQLITE_ROW) ++found;
      thread.push_back(since(t0) * 1000);
      thread_cpu.push_back(cpuMs() - c0);
    }
    q->reset();
    t->reset();
    Store s;
    s.DB = std::move(db);
    s.Path = path;
    const double c0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = ReadStatus(s);
    if (!st) return die(st.error().Message());
    status.push_back(since(t0) * 1000);
    status_cpu.push_back(cpuMs() - c0);
  }
  std::printf(
      "reads: search %.2f ms, thread %.3f ms, status %.1f ms (wall); CPU: search %.2f ms, thread %.3f ms, "
      "status %.1f ms (medians; %zu words, %zu threads, %lld rows)\n",
      median(fts), median(thread), median(status), median(fts_cpu), median(thread_cpu), median(status_cpu),
      words.size(), threads.size(), static_cast<long long>(found));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "replay" && (argc == 4 || argc == 5))
    return replay(argv[2], argv[3], argc == 5 ? std::atoi(argv[4]) : 4096);
  if (mode == "replay-store" && argc == 4) return replayLikeStore(argv[2], argv[3], true);
  if (mode == "replay-store" && argc == 5 && std::string(argv[4]) == "no-figures") {
    return replayLikeStore(argv[2], argv[3], false);
  }
  if (mode == "hash" && argc == 3) return hash(argv[2]);
  if (mode == "reads" && argc == 3) return reads(argv[2]);
  std::fprintf(
      stderr,
      "usage: bench_replay replay FROM.db TO.db [PAGE_SIZE] | replay-store FROM.db TO.db [no-figures] | "
      "hash FILE | reads DB\n");
  return 2;
}
