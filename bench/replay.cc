// bench_replay: the store's own speed for the rows a drop stored.
//
//   bench_replay replay FROM.db TO.db   inserts every row of FROM's messages
//       table, in rowid order, into a fresh store TO (same schema, same
//       connection settings), one INSERT per row, 500 rows per transaction;
//       prints rows, seconds and rows/s.
//   bench_replay hash FILE              hashes FILE as a drop does; prints
//       seconds and MB/s.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mbox/drop.h"
#include "store/insert_batch.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int die(const std::string& msg) {
  std::fprintf(stderr, "bench_replay: %s\n", msg.c_str());
  return 1;
}

int replay(const std::string& from, const std::string& to) {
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

int hash(const std::string& path) {
  const auto t0 = std::chrono::steady_clock::now();
  auto h = zc::mbox::HashFile(path);
  if (!h) return die(h.error().Message());
  const double secs = since(t0);
  std::error_code ec;
  const double mb = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
  std::printf("hash: %s %.0f MB in %.2f s = %.0f MB/s\n", h->c_str(), mb, secs, mb / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "replay" && argc == 4) return replay(argv[2], argv[3]);
  if (mode == "hash" && argc == 3) return hash(argv[2]);
  std::fprintf(stderr, "usage: bench_replay replay FROM.db TO.db | bench_replay hash FILE\n");
  return 2;
}
