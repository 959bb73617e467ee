#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/collect.h"
#include "cli/report.h"
#include "tbdrop/discover.h"
#include "util/text.h"

namespace zc::cli {
namespace {

void writeOut(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

std::string storeListing(const std::vector<tbdrop::Profile>& profiles) {
  std::string out;
  for (const tbdrop::Profile& p : profiles) {
    out += "profile " + util::Shown(p.Dir) + "\n";
    for (const tbdrop::MailStore& s : p.Stores) {
      if (!s.Collected()) {
        out += "  " + util::PadRight("excluded", 8) + " " + util::Shown(s.Folder) + " — " + s.Skipped + "\n";
        continue;
      }
      const std::string size = s.Kind == "maildir"
                                   ? " (" + std::to_string(s.Msgs) + " files)"
                                   : " (" + util::Megabytes(static_cast<uint64_t>(s.Bytes)) + " MB)";
      out += "  " + util::PadRight(s.Kind, 8) + " " + util::Shown(s.Folder) + size +
             (s.IsSent ? "  [sent-class]" : "") + "\n";
    }
  }
  return out;
}

void cmdDropThunderbird(const std::vector<std::string>& args) {
  FlagSet fs("drop-thunderbird");
  const std::string* db = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  const std::string* source = fs.String("source", "", "source id (default: thunderbird:<first --self addr>)");
  const std::string* kind =
      fs.String("kind", "thunderbird", "source kind (thunderbird; use outlook if labeling by mailbox)");
  const std::string* self =
      fs.String("self", "", "comma-separated addresses that are YOU; required on first drop");
  const std::string* server =
      fs.String("server", "", "only IMAP servers matching this substring (e.g. office365)");
  const bool* include_local = fs.Bool("include-local", "also ingest Mail/Local Folders");
  const bool* list = fs.Bool("list", "list discovered profiles/stores and exit (ingest nothing)");
  fs.Parse(flagsFirst(args));

  const std::vector<tbdrop::Profile> profiles = tbdrop::Discover(*server, *include_local);
  if (profiles.empty()) {
    const std::string matching = server->empty() ? "" : " matching --server " + util::Shown(*server);
    Fatal("no Thunderbird profile with mail stores found" + matching + " — run `zelvar-collect doctor`");
  }

  if (*list) {
    writeOut(storeListing(profiles));
    return;
  }

  collect::TuneAllocator();
  const std::vector<std::string> self_addrs = splitSelf(*self);
  const std::string source_id = deriveSourceID(*source, collect::kThunderbirdPrefix, self_addrs);
  Collection c = openCollection(*db, source_id, *kind, collect::kThunderbirdChannel,
                                collect::kThunderbirdName, self_addrs);

  std::vector<tbdrop::StoreResult> stores;
  const ingest::Result res = collect(c, collect::ThunderbirdInputRef(profiles),
                                     collect::ThunderbirdReader(profiles, c.source_id, stores));

  std::string out;
  for (const tbdrop::StoreResult& s : stores) out += collect::FolderLine(s) + "\n";
  out += collectSummary("thunderbird bridge → " + util::Shown(c.st.Path), source_id, res);
  writeOut(out);
  (void)c.st.Close();
}

}  // namespace zc::cli
