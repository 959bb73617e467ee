#include "cli/collect.h"

#include <cstdio>
#include <cstdlib>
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

}  // namespace

std::string deriveSourceID(const std::string& source_flag, const collect::Route& route,
                           const std::vector<std::string>& self_addrs) {
  auto id = collect::SourceID(source_flag, route, self_addrs);
  if (!id) Fatal(id.error().Message());
  return std::move(*id);
}

void requireRegularFile(const std::string& path) {
  if (auto r = collect::RequireRegularFile(path); !r) Fatal(r.error().Message());
}

void refuseStoreAsInput(const std::string& path, const std::string& db_flag) {
  if (util::InfoOf(path).SameFile(util::InfoOf(resolveDB(db_flag)))) {
    Fatal(util::Shown(path) + " is the store itself; pass an export file");
  }
  if (store::HasDatabaseHeader(path)) {
    Fatal(util::Shown(util::BaseName(path)) + " is a database, not a mail export");
  }
}

Collection openCollection(const std::string& db_flag, const std::string& source_id,
                          const collect::Route& route, const std::vector<std::string>& self_addrs) {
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
  auto c = collect::Register(std::move(*opened), source_id, route, self_addrs);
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
collect::RunOutcome collectInput(Collection& c, const std::string& input_ref, const collect::Reader& read,
                                 const ingest::Progress& progress, const std::string& input_file,
                                 const collect::LastStep& last) {
  auto out = collect::Run(c, input_ref, read, progress, last);
  if (out) noteRunBegun();
  ClearProgress();
  // Stopped by a signal, also one that came after the last message (the run
  // is recorded as it ended): the process stops as asked.
  if (util::Interrupted()) exitInterrupted();
  if (!out) Fatal("begin run: " + out.error().Message());
  if (out->ReadErr) {
    if (!input_file.empty() && collect::IsNothingFound(*out->ReadErr)) collect::UndoEmptyDrop(c, input_file);
    Fatal(out->ReadErr->Message());
  }
  if (out->FinishErr) Fatal("finish run: " + out->FinishErr->Message());
  return std::move(*out);
}

}  // namespace

collect::RunOutcome collect(Collection& c, const std::string& input_ref, const collect::Reader& read,
                            const ingest::Progress& progress) {
  return collectInput(c, input_ref, read, progress, "", {});
}

collect::RunOutcome collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                                const collect::Reader& read, const ingest::Progress& progress,
                                const collect::LastStep& last) {
  return collectInput(c, input_ref, collect::RefusingEmptyFile(path, read), progress, path, last);
}

}  // namespace zc::cli
