#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "collect/collect.h"
#include "onboard/onboard.h"

namespace zc::cli {

void cmdOnboard(const std::vector<std::string>& args) {
  FlagSet fs("onboard");
  const std::string* self = fs.String("self", "", "comma-separated addresses that are YOU (required)");
  const std::string* server =
      fs.String("server", onboard::kDefaultServer, "IMAP server filter for the bridge");
  const std::string* kit =
      fs.String("kit", "", "kit directory holding zelvar.mcpb (default: next to this binary)");
  const std::string* db = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  const bool* yes = fs.Bool("yes", "non-interactive: accept defaults, skip waits");
  fs.Parse(flagsFirst(args, fs));

  onboard::Options opts;
  opts.Self = splitSelf(*self);
  if (opts.Self.empty()) Fatal("onboard needs --self your@address (it tells sent from received)");
  opts.Server = *server;
  opts.KitDir = *kit;
  opts.DBPath = *db;
  opts.AssumeYes = *yes;

  collect::TuneAllocator();
  if (auto r = onboard::Run(std::move(opts)); !r) Fatal(r.error().Message());
}

}  // namespace zc::cli
