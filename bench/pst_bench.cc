// pst_bench: the PST import's speed on the fixture data files.
//
//   pst_bench ROUNDS OUT_DIR
//
// open:   ROUNDS opens of every fixture with a walk over its folders only.
// floor:  ROUNDS walks over every fixture that read every property the
//         import reads (the reader's own cost, nothing stored).
// fresh:  ROUNDS times a fresh store (opened and closed outside the clock)
//         into which every fixture is imported; the reader's calls are timed
//         inside the import, so its share of the import time is exact.
// grown:  every fixture imported ROUNDS times into one store under a new
//         source id each round, so every row is new; the store is left as
//         OUT_DIR/grown.db for bench_replay.
// Prints messages, seconds, messages/s and the peak RSS.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pstdrop/pff.h"
#include "pstdrop/pstdrop.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using zc::pstdrop::Folder;
using zc::pstdrop::FolderVisit;
using zc::pstdrop::ItemCursor;
using zc::pstdrop::Props;
using zc::pstdrop::Pst;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds spent inside the reader's calls.
double g_reader = 0;

struct Timer {
  Clock::time_point t0 = Clock::now();
  ~Timer() { g_reader += since(t0); }
};

class TimedCursor final : public ItemCursor {
 public:
  explicit TimedCursor(std::unique_ptr<ItemCursor> in) : in_(std::move(in)) {}
  bool Next() override {
    Timer t;
    return in_->Next();
  }
  const std::optional<zc::Error>& Err() const override { return in_->Err(); }
  uint32_t NID() const override { return in_->NID(); }
  std::optional<std::string> Class() override {
    Timer t;
    return in_->Class();
  }
  zc::ErrorOr<Props> Read() override {
    Timer t;
    return in_->Read();
  }

 private:
  std::unique_ptr<ItemCursor> in_;
};

class TimedFolder final : public Folder {
 public:
  explicit TimedFolder(Folder& in) : in_(in) {}
  const std::string& Name() const override { return in_.Name(); }
  zc::ErrorOr<std::unique_ptr<ItemCursor>> Items() override {
    Timer t;
    auto it = in_.Items();
    if (!it || !*it) return it;
    return std::unique_ptr<ItemCursor>(std::make_unique<TimedCursor>(std::move(*it)));
  }

 private:
  Folder& in_;
};

// The walk's own steps count as the reader's; the visits do not.
class TimedPst final : public Pst {
 public:
  explicit TimedPst(Pst& in) : in_(in) {}
  zc::ErrorOr<void> Walk(const FolderVisit& visit) override {
    double inside = 0;
    auto t0 = Clock::now();
    auto r = in_.Walk([&](Folder& f) {
      auto v0 = Clock::now();
      TimedFolder tf(f);
      auto res = visit(tf);
      inside += since(v0);
      return res;
    });
    g_reader += since(t0) - inside;
    return r;
  }

 private:
  Pst& in_;
};

struct Opened {
  int fd = -1;
  std::unique_ptr<Pst> pst;
  ~Opened() {
    pst.reset();
    if (fd >= 0) ::close(fd);
  }
};

bool open(const std::string& path, Opened* o) {
  Timer t;
  o->fd = ::open(path.c_str(), O_RDONLY);
  if (o->fd < 0) return false;
  auto p = zc::pstdrop::OpenPff(o->fd);
  if (!p) return false;
  o->pst = std::move(*p);
  return true;
}

long peakRSSkB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
#if defined(__APPLE__)
  return ru.ru_maxrss / 1024;
#else
  return ru.ru_maxrss;
#endif
}

void line(const char* what, int64_t msgs, double secs, const std::string& extra = "") {
  std::printf("%-7s %8lld msgs %8.3f s %10.0f msgs/s%s\n", what, static_cast<long long>(msgs), secs,
              secs > 0 ? static_cast<double>(msgs) / secs : 0.0, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pst_bench ROUNDS OUT_DIR\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const std::string out = argv[2];
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(ZC_FIXTURES_PST)) {
    if (e.path().extension() == ".pst") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  const std::string hash(64, '0');

  // open: the reader's fixed cost per file (open and walk the folders)
  {
    int64_t files_done = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& f : files) {
        Opened o;
        if (!open(f, &o)) return 1;
        if (!o.pst->Walk([](Folder&) -> zc::ErrorOr<void> { return {}; })) return 1;
        ++files_done;
      }
    }
    const double secs = since(t0);
    std::printf("open    %8lld files %7.3f s %10.2f ms/file\n", static_cast<long long>(files_done), secs,
                1000 * secs / static_cast<double>(files_done));
  }

  // floor
  {
    g_reader = 0;
    int64_t msgs = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& f : files) {
        Opened o;
        if (!open(f, &o)) return 1;
        auto walked = o.pst->Walk([&](Folder& folder) -> zc::ErrorOr<void> {
          auto items = folder.Items();
          if (!items || !*items) return {};
          while ((*items)->Next()) {
            if (!zc::pstdrop::isMailClass((*items)->Class())) continue;
            if ((*items)->Read()) ++msgs;
          }
          return {};
        });
        if (!walked) return 1;
      }
    }
    line("floor", msgs, since(t0));
  }

  // fresh
  {
    g_reader = 0;
    double import_secs = 0;
    double store_secs = 0;
    int64_t msgs = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string db = out + "/fresh.db";
      std::filesystem::remove(db);
      auto s0 = Clock::now();
      auto st = zc::store::Open(db);
      if (!st || !zc::store::EnsureSource(*st, "bench:me@example.com", "outlook", "file-drop", "",
                                          {"me@example.com"}))
        return 1;
      store_secs += since(s0);
      for (const std::string& f : files) {
        auto t0 = Clock::now();
        Opened o;
        if (!open(f, &o)) return 1;
        TimedPst timed(*o.pst);
        zc::ingest::Sink sink(*st, 0, "bench:me@example.com", {"me@example.com"});
        const zc::ingest::Result& res = sink.Res();
        if (!zc::pstdrop::Import(timed, sink, hash)) return 1;
        o.pst.reset();
        import_secs += since(t0);
        msgs += res.New + res.Dup;
      }
      auto c0 = Clock::now();
      (void)st->Close();
      store_secs += since(c0);
    }
    char extra[160];
    std::snprintf(extra, sizeof extra,
                  "   reader %.3f s (%.0f%%), parsing+store %.3f s; store open+close %.3f s", g_reader,
                  100 * g_reader / import_secs, import_secs - g_reader, store_secs);
    line("fresh", msgs, import_secs, extra);
  }

  // grown
  {
    g_reader = 0;
    const std::string db = out + "/grown.db";
    std::filesystem::remove(db);
    auto st = zc::store::Open(db);
    if (!st) return 1;
    int64_t msgs = 0;
    double import_secs = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string source = "bench" + std::to_string(r) + ":me@example.com";
      if (!zc::store::EnsureSource(*st, source, "outlook", "file-drop", "", {"me@example.com"})) return 1;
      auto t0 = Clock::now();
      for (const std::string& f : files) {
        Opened o;
        if (!open(f, &o)) return 1;
        TimedPst timed(*o.pst);
        zc::ingest::Sink sink(*st, 0, source, {"me@example.com"});
        const zc::ingest::Result& res = sink.Res();
        if (!zc::pstdrop::Import(timed, sink, hash)) return 1;
        msgs += res.New + res.Dup;
      }
      import_secs += since(t0);
    }
    char extra[96];
    std::snprintf(extra, sizeof extra, "   reader %.3f s (%.0f%%)", g_reader, 100 * g_reader / import_secs);
    line("grown", msgs, import_secs, extra);
    (void)st->Close();
  }
  std::printf("peak RSS %ld kB\n", peakRSSkB());
  return 0;
}
