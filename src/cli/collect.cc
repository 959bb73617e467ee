#include "cli/collect.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <cstring>
#include <utility>

#include "cli/cli.h"
#include "cli/progress.h"
#include "util/files.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace zc::cli {

namespace {

// Ends the process for a caught interrupting signal: 128 plus its number.
[[noreturn]] void exitInterrupted() {
  ClearProgress();
  const std::string line = "zelvar-collect: interrupted\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::_Exit(128 + util::InterruptSignal());
}

}  // namespace

void requireRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Fatal("cannot read " + util::Shown(path) + ": " + std::generic_category().message(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    Fatal(util::Shown(path) +
          " is not a regular file: it is read twice (for its hash, then for its messages), so save it "
          "to a file first and pass that");
  }
}

void refuseDatabase(const std::string& path) {
  static constexpr char kSqliteHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
  constexpr size_t kHeaderSize = sizeof(kSqliteHeader);
  auto fd = util::OpenForReading(path);
  if (!fd) return;
  char head[kHeaderSize];
  size_t got = 0;
  while (got < kHeaderSize) {
    auto n = util::ReadSome(*fd, head + got, kHeaderSize - got, path);
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got == kHeaderSize && std::memcmp(head, kSqliteHeader, kHeaderSize) == 0) {
    Fatal(util::Shown(util::BaseName(path)) + " is a database, not a mail export");
  }
}

std::string deriveSourceID(const std::string& source_flag, const std::string& prefix,
                           const std::vector<std::string>& self_addrs) {
  if (!source_flag.empty()) return source_flag;
  if (self_addrs.empty()) Fatal("pass --source, or --self so the source id can be derived");
  return prefix + util::ToLower(self_addrs[0]);
}

Collection openCollection(const std::string& db_flag, const std::string& source_id, const std::string& kind,
                          const std::string& channel, const std::string& display_name,
                          const std::vector<std::string>& self_addrs) {
  util::IgnoreWriteSignals();
  auto opened = store::Open(resolveDB(db_flag));
  if (!opened) Fatal(openStoreError(opened.error()));
  auto c = registerSource(std::move(*opened), source_id, kind, channel, display_name, self_addrs);
  if (!c) Fatal(c.error().Message());
  return std::move(*c);
}

ErrorOr<Collection> registerSource(store::Store st, const std::string& source_id, const std::string& kind,
                                   const std::string& channel, const std::string& display_name,
                                   const std::vector<std::string>& self_addrs) {
  Collection c{std::move(st), source_id, {}};
  auto own = store::EnsureSource(c.st, source_id, kind, channel, display_name, self_addrs);
  if (!own) return Fail(own.error());
  c.own = std::set<std::string>(own->begin(), own->end());
  return c;
}

void writeProgress(int64_t new_total, int64_t dup_total) {
  ShowProgress(progressText(new_total, dup_total, -1, -1));
}

ErrorOr<RunOutcome> collectRun(Collection& c, const std::string& input_ref, const Reader& read,
                               const ingest::Progress& progress) {
  util::IgnoreWriteSignals();
  util::InterruptScope interrupts;
  if (util::Interrupted()) return Err("interrupted");
  auto run_id = store::BeginRun(c.st, c.source_id, input_ref);
  if (!run_id) return Fail(run_id.error());

  RunOutcome out;
  ingest::Result& res = out.Res;
  auto done = read(c.st, c.own, progress, res);
  ClearProgress();
  if (util::Interrupted()) {
    // The writer rolled its open batch back; what was committed stays.
    (void)store::FinishRun(c.st, *run_id, res.New, res.Dup, "failed", "interrupted");
    out.ReadErr = Error("interrupted");
    return out;
  }
  if (!done) {
    // The run failed already; a failure to record that changes nothing.
    (void)store::FinishRun(c.st, *run_id, res.New, res.Dup, "failed", done.error().Message());
    out.ReadErr = done.error();
    return out;
  }
  const std::string status = (res.Skipped > 0 || !res.FirstErr.empty()) ? "partial" : "ok";
  if (auto r = store::FinishRun(c.st, *run_id, res.New, res.Dup, status, res.FirstErr); !r) {
    out.FinishErr = r.error();
  }
  return out;
}

ingest::Result collect(Collection& c, const std::string& input_ref, const Reader& read,
                       const ingest::Progress& progress) {
  auto out = collectRun(c, input_ref, read, progress);
  // Stopped by a signal, also one that came after the last message (the run
  // is recorded as it ended): the process stops as asked.
  if (util::Interrupted()) exitInterrupted();
  if (!out) Fatal("begin run: " + out.error().Message());
  if (out->ReadErr) Fatal(out->ReadErr->Message());
  if (out->FinishErr) Fatal("finish run: " + out->FinishErr->Message());
  return std::move(out->Res);
}

ingest::Result collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                           const Reader& read, const ingest::Progress& progress) {
  struct stat in {};
  struct stat db {};
  if (::stat(path.c_str(), &in) == 0 && ::stat(c.st.Path.c_str(), &db) == 0 && in.st_dev == db.st_dev &&
      in.st_ino == db.st_ino) {
    Fatal(util::Shown(path) + " is the store itself; pass an export file");
  }
  refuseDatabase(path);
  return collect(
      c, input_ref,
      [&](store::Store& s, const std::set<std::string>& own, const ingest::Progress& p, ingest::Result& res) {
        auto r = read(s, own, p, res);
        if (r && res.New + res.Dup + res.Skipped == 0) {
          struct stat now {};
          if (::stat(path.c_str(), &now) == 0 && now.st_size > 0) {
            res.Note("no messages found in " + util::ValidUTF8(util::BaseName(path)));
          }
        }
        return r;
      },
      progress);
}

void tuneAllocatorForCollecting() {
#if defined(M_MMAP_THRESHOLD)
  // Buffers of large messages and attachment-heavy bodies come and go; on
  // glibc they would otherwise raise the mmap threshold and stay in the
  // heap, so memory would creep up over a long collection.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace zc::cli
