#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"
#include "cli/progress.h"
#include "collect/collect.h"
#include "store/store.h"
#include "util/text.h"

namespace zc::cli {

void Fatal(const std::string& msg) {
  // Messages carry paths, entry names and library texts: outside text.
  ClearProgress();
  const std::string line = "zelvar-collect: " + util::Shown(msg) + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  recordScheduledFailure(msg);
  // Nothing is closed on purpose: what was committed stays committed and
  // SQLite recovers the write-ahead log on the next open.
  std::_Exit(1);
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
