#include <cstdio>

#include "cli/cli.h"
#include "cli/commands.h"
#include "cli/report.h"
#include "store/store.h"
#include "util/files.h"

namespace zc::cli {

void cmdStatus(const std::vector<std::string>& args) {
  FlagSet fs("status");
  defineFlags(fs, "status");
  const std::string* db = fs.StringValue("db");
  const bool* json = fs.BoolValue("json");
  fs.Parse(args);  // no reordering: flags come first

  const std::string path = resolveDB(*db);
  // An empty file is where a store is yet to be made (a drop makes it).
  if (const util::FileInfo info = util::InfoOf(path);
      !info.Exists() || (info.IsRegular() && info.Size == 0)) {
    const std::string text = *json ? NoStoreJSON(path) : NoStoreText(path);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }

  // Looked at before this command opens the file, so its own connection
  // is not taken for a collector's.
  const bool left_open = store::LeftInWalMode(path);
  // Reading gains nothing from the schema, and a read-only connection
  // works on a read-only file and does not wait behind a collection.
  auto s = store::OpenReadOnly(path);
  if (!s) Fatal(openStoreError(s.error()));
  auto status = store::ReadStatus(*s);
  if (!status) Fatal("read status: " + status.error().Message());
  std::string text = *json ? StatusJSON(*status) : StatusText(*status);
  if (left_open && !*json) {
    text += std::string("  ") + store::kLeftInWalMode + "\n  " + store::kLeftInWalModeHint + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  (void)s->Close();
}

}  // namespace zc::cli
