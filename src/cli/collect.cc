#include "cli/collect.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "cli/cli.h"
#include "cli/progress.h"
#include "util/files.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// Ends the process for a caught interrupting signal: the store is closed,
// the status is 128 plus its number.
[[noreturn]] void exitInterrupted() { Fatal("interrupted"); }

// Undoes what a drop of `file` that found nothing made: a store that was
// not there before goes (with a folder made for it), else a source it
// registered, else the file's mark, so that the next drop of it says again
// that it holds no message.
void undoEmptyDrop(Collection& c, const std::string& file) {
  // Only a store nobody else has taken to goes: another collector that
  // opened it meanwhile would write on into a file no longer there.
  if (c.new_store && !store::OpenElsewhere(c.st.Path) && store::LastMessageRowid(c.st).value_or(1) == 0) {
    (void)c.st.Close();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((c.st.Path + suffix).c_str());
    if (c.new_folder) ::rmdir(std::filesystem::path(c.st.Path).parent_path().c_str());
    return;
  }
  if (c.new_source || c.new_store) {
    (void)store::RemoveEmptySource(c.st, c.source_id);
    return;
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(file, ec);
  if (!ec) (void)store::ForgetMark(c.st, c.source_id, abs.lexically_normal().string());
}

}  // namespace

std::string deriveSourceID(const std::string& source_flag, const std::string& prefix,
                           const std::vector<std::string>& self_addrs) {
  auto id = collect::SourceID(source_flag, prefix, self_addrs);
  if (!id) Fatal(id.error().Message());
  return std::move(*id);
}

void requireRegularFile(const std::string& path) {
  if (auto r = collect::RequireRegularFile(path); !r) Fatal(r.error().Message());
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

Collection openCollection(const std::string& db_flag, const std::string& source_id, const std::string& kind,
                          const std::string& channel, const std::string& display_name,
                          const std::vector<std::string>& self_addrs) {
  util::IgnoreWriteSignals();
  // From the store's opening to the end of the process, Ctrl-C and SIGTERM
  // (what launchd sends) are caught, so the store is closed before the
  // process ends rather than left in write-ahead-log mode.
  static util::InterruptScope* const interrupts = new util::InterruptScope;
  (void)interrupts;
  const std::string path = resolveDB(db_flag);
  const util::FileInfo before = util::InfoOf(path);
  const bool new_store = !before.Exists() || (before.IsRegular() && before.Size == 0);
  const bool new_folder = !util::InfoOf(std::filesystem::path(path).parent_path().string()).Exists();
  auto opened = store::Open(path);
  if (!opened) Fatal(openStoreError(opened.error()));
  auto c = collect::Register(std::move(*opened), source_id, kind, channel, display_name, self_addrs);
  if (!c) Fatal(c.error().Message());
  c->new_store = new_store;
  c->new_folder = new_folder && new_store;
  return std::move(*c);
}

void closeCollection(Collection& c) {
  if (auto r = c.st.Close(); !r) Fatal(r.error().Message());
  if (util::Interrupted()) exitInterrupted();
}

void writeProgress(int64_t new_total, int64_t dup_total, int64_t skipped_total) {
  ShowProgress(progressText(new_total, dup_total, skipped_total, -1, -1));
}

namespace {

// collect, for the input file `input_file` when there is one.
ingest::Result collectInput(Collection& c, const std::string& input_ref, const collect::Reader& read,
                            const ingest::Progress& progress, const std::string& input_file) {
  auto out = collect::Run(c, input_ref, read, progress);
  if (out) noteRunBegun();
  ClearProgress();
  // Stopped by a signal, also one that came after the last message (the run
  // is recorded as it ended): the process stops as asked.
  if (util::Interrupted()) exitInterrupted();
  if (!out) Fatal("begin run: " + out.error().Message());
  if (out->ReadErr) {
    if (!input_file.empty() && collect::IsNothingFound(*out->ReadErr)) undoEmptyDrop(c, input_file);
    Fatal(out->ReadErr->Message());
  }
  if (out->FinishErr) Fatal("finish run: " + out->FinishErr->Message());
  return std::move(out->Res);
}

}  // namespace

ingest::Result collect(Collection& c, const std::string& input_ref, const collect::Reader& read,
                       const ingest::Progress& progress) {
  return collectInput(c, input_ref, read, progress, "");
}

ingest::Result collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                           const collect::Reader& read, const ingest::Progress& progress) {
  if (collect::IsStoreFile(c, path)) Fatal(util::Shown(path) + " is the store itself; pass an export file");
  refuseDatabase(path);
  return collectInput(c, input_ref, collect::RefusingEmptyFile(path, read), progress, path);
}

}  // namespace zc::cli
