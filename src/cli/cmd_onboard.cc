/*
 * Gathers the onboard flags into one onboard::Options and hands it to onboard::Run, which does the
 * work; an error it returns ends the command through Fatal.
 */
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/collect_flags.h"
#include "cli/commands.h"
#include "collect/collect.h"
#include "onboard/onboard.h"

namespace zc::cli {

void cmdOnboard(const std::vector<std::string>& args) {
  FlagSet fs("onboard");
  defineFlags(fs, "onboard");
  const std::string* self = fs.StringValue("self");
  const std::string* server = fs.StringValue("server");
  const std::string* kit = fs.StringValue("kit");
  const std::string* db = fs.StringValue("db");
  const bool* yes = fs.BoolValue("yes");
  fs.Parse(flagsFirst(args, fs));

  onboard::Options opts;
  opts.Self = selfAddresses(fs, *self);
  // Has to come before requireMacOS: the message built there reads opts.Self[0], which an empty
  // list does not have.
  if (opts.Self.empty()) Fatal("onboard needs --self your@address (it tells sent from received)");
  requireMacOS("onboard", "hdiutil",
               "Thunderbird cannot be installed here; collect an export instead: zelvar-collect drop <file> "
               "--self " +
                   opts.Self[0]);
  opts.Server = *server;
  opts.KitDir = *kit;
  opts.DBPath = *db;
  opts.AssumeYes = *yes;

  collect::TuneAllocator();
  // opts is moved into the run, so nothing after this line may read it.
  if (auto r = onboard::Run(std::move(opts)); !r) Fatal(r.error().Message());
}

}  // namespace zc::cli
