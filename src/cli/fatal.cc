#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/progress.h"
#include "collect/collect.h"
#include "store/store.h"
#include "util/interrupt.h"
#include "util/text.h"

namespace zc::cli {

void Fatal(const std::string& msg) {
  // Messages carry paths, entry names and library texts: outside text.
  ClearProgress();
  std::string text = "zelvar-collect: " + util::Shown(msg) + "\n";
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // A store left open would stay in write-ahead-log mode, with -wal and
  // -shm files beside it, which the extension cannot read: close it. What
  // was committed stays; a batch not yet committed is rolled back.
  for (const Error& e : store::CloseEveryOpenStore()) {
    text = "zelvar-collect: " + util::Shown(e.Message()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  // After the stores are closed, so that the record's own store is the
  // only one open and goes back to one file too.
  recordScheduledFailure(msg);
  // Stopped by a caught signal: 128 plus its number, as a shell reports a
  // process the signal ended.
  std::_Exit(util::Interrupted() ? 128 + util::InterruptSignal() : 1);
}

std::string openStoreError(const Error& err) {
  if (store::IsNotAStore(err)) return err.Message();
  return "open store: " + err.Message();
}

std::string resolveDB(const std::string& db_flag) {
  auto p = collect::StorePath(db_flag);
  if (!p) Fatal("cannot resolve store path: " + p.error().Message());
  return *p;
}

}  // namespace zc::cli
