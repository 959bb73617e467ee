/*
 * Collects the mail of the Thunderbird profiles found on this machine into the store, or just
 * lists what was found. The flags are checked and the profiles discovered before the store is
 * opened, so a wrong flag, an empty search or a listing leaves the store alone. The same profiles
 * then size the progress display, name the run's input and feed the reader, and the folder results
 * are printed before the store is closed.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/collect.h"
#include "cli/collect_flags.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "tbdrop/discover.h"
#include "util/text.h"

namespace zc::cli {
namespace {

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

void cmdDropThunderbird(const std::vector<std::string>& args) {
  FlagSet fs("drop-thunderbird");
  const ThunderbirdFlags f = defineThunderbirdFlags(fs);
  const std::string *db = f.DB, *source = f.Source, *kind = f.Kind, *self = f.Self, *server = f.Server;
  const bool *include_local = f.IncludeLocal, *list = f.List;
  fs.Parse(flagsFirst(args, fs));
  checkKind(fs, *kind);
  const std::vector<std::string> self_addrs = selfAddresses(fs, *self);

  const std::vector<tbdrop::Profile> profiles =
      tbdrop::Discover(*server, *include_local ? tbdrop::LocalFolders::Include : tbdrop::LocalFolders::Skip);
  if (profiles.empty()) {
    const std::string matching = server->empty() ? "" : " matching --server " + util::Shown(*server);
    Fatal("no Thunderbird profile with mail stores found" + matching + " — run `zelvar-collect doctor`");
  }

  if (*list) {
    writeOut(storeListing(profiles));
    return;
  }

  collect::TuneAllocator();
  // The route comes first because the source id is derived from it when --source is not given.
  const collect::Route route = collect::ThunderbirdRoute(*kind);
  const std::string source_id = deriveSourceID(*source, route, self_addrs);
  Collection c = openCollection(*db, source_id, route, self_addrs);

  // How far the run has come is known when every store collected is an
  // mbox file: each is read twice (once for its hash, once for its
  // messages). A maildir folder's size is not known up front.
  uint64_t mbox_bytes = 0;
  // One collected store that is not an mbox makes the total unknown, whatever the others add up
  // to.
  bool sized = true;
  for (const tbdrop::Profile& p : profiles) {
    for (const tbdrop::MailStore& s : p.Stores) {
      if (!s.Collected()) continue;
      if (s.Kind == tbdrop::StoreKind::Mbox) {
        mbox_bytes += static_cast<uint64_t>(s.Bytes);
      } else {
        sized = false;
      }
    }
  }

  collect::RunOutcome got;
  {
    // Two mbox files of 300 and 200 bytes give a total of 2 * 500 = 1000; 0 stands for a size not
    // known. The block ends the progress object's life before the summary is written.
    FolderRunProgress progress(sized ? 2 * mbox_bytes : 0);
    got = collect(c, collect::ThunderbirdInputRef(profiles), collect::ThunderbirdReader(profiles),
                  progress.Callback());
  }

  std::string out;
  for (const ingest::FolderResult& s : got.Folders) out += collect::FolderLine(s) + "\n";
  out += collectSummary("thunderbird bridge → " + util::Shown(c.st.Path), source_id, got.Res);
  writeOut(out);
  // Comes after the summary, since closing may end the process and the counts would then go
  // unseen.
  closeCollection(c);
}

}  // namespace zc::cli
