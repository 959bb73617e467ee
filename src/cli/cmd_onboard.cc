#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/collect.h"
#include "onboard/onboard.h"
#include "tbdrop/run.h"

namespace zc::cli {
namespace {

// The guided run's collecting step: the collect sequence of the other
// collecting commands, handing its errors back so the run can end with its
// own last words.
ErrorOr<onboard::Collected> collectForOnboard(const std::string& db_path, const std::string& source_id,
                                              const std::vector<std::string>& self,
                                              const std::vector<tbdrop::Profile>& profiles,
                                              const ingest::Progress& progress) {
  auto opened = store::Open(db_path);
  if (!opened) return Fail(opened.error());
  auto c = registerSource(std::move(*opened), source_id, onboard::kSourceKind, onboard::kSourceChannel,
                          onboard::kSourceName, self);
  if (!c) return Fail(c.error());

  std::vector<std::string> lines;
  auto out = collectRun(
      *c, onboard::kInputRef,
      [&](store::Store& s, const std::set<std::string>& own, const ingest::Progress& p, ingest::Result& r) {
        return tbdrop::Run(s, profiles, source_id, own, p, r, lines);
      },
      progress);
  if (!out) return Fail(out.error());
  // A run record that cannot be finished does not stop the guided run.
  return onboard::Collected{std::move(c->st), std::move(out->Res), std::move(lines), std::move(out->ReadErr)};
}

}  // namespace

void cmdOnboard(const std::vector<std::string>& args) {
  FlagSet fs("onboard");
  const std::string* self = fs.String("self", "", "comma-separated addresses that are YOU (required)");
  const std::string* server =
      fs.String("server", onboard::kDefaultServer, "IMAP server filter for the bridge");
  const std::string* kit =
      fs.String("kit", "", "kit directory holding zelvar.mcpb (default: next to this binary)");
  const std::string* db = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  const bool* yes = fs.Bool("yes", "non-interactive: accept defaults, skip waits");
  fs.Parse(flagsFirst(args));

  onboard::Options opts;
  opts.Self = splitSelf(*self);
  if (opts.Self.empty()) Fatal("onboard needs --self your@address (it tells sent from received)");
  opts.Server = *server;
  opts.KitDir = *kit;
  opts.DBPath = *db;
  opts.AssumeYes = *yes;

  tuneAllocatorForCollecting();
  if (auto r = onboard::Run(std::move(opts), collectForOnboard); !r) Fatal(r.error().Message());
}

}  // namespace zc::cli
