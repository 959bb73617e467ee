#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applemail/collect_mail.h"
#include "applemail/discover.h"
#include "cli/cli.h"
#include "cli/collect.h"
#include "cli/collect_flags.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "olmdrop/olmdrop.h"
#if ZC_WITH_PST
#include "pstdrop/pstdrop.h"
#endif
#include "store/store.h"
#include "util/files.h"
#include "util/sha256.h"
#include "util/text.h"

namespace zc::cli {
namespace {

// Ends through Fatal when the file does not begin as an Outlook data file
// does ("!BDN"): a renamed file would otherwise be found out only after the
// store is opened and the whole file hashed.
void refuseNotOutlookFile(const std::string& path) {
  static constexpr char kMagic[] = {'!', 'B', 'D', 'N'};
  auto fd = util::OpenForReading(path);
  if (!fd) Fatal("cannot read " + util::Shown(path) + ": " + fd.error().Message());
  char head[sizeof kMagic] = {};
  const size_t got = util::ReadFull(*fd, head, sizeof head, path).value_or(0);
  if (got < sizeof head || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    Fatal(util::Shown(path) + " is not an Outlook data file (.pst/.ost)");
  }
}

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The file routes of drop. A file dropped into this source before and
// unchanged since (collect::DroppedFile) ends at once, without hashing it,
// with the input reference "<path>#unchanged". Any other run first forgets
// the file's mark; a run that reads the whole file cleanly while it does
// not change writes it again with its last batch. Returns whether the file
// was unchanged.
bool collectFileRoutes(Collection& c, const std::string& path, const std::string& ext, uint64_t size,
                       collect::RunOutcome& got) {
  auto file = collect::DroppedFile::Look(c, path);
  if (!file) Fatal(file.error().Message());
  if (file->Unchanged()) {
    // Nothing is read or hashed: the run records no hash of its own.
    got = collect(c, path + "#unchanged", [](ingest::Sink&) -> ErrorOr<void> { return {}; });
    return true;
  }
  writeErr("hashing " + util::Shown(util::BaseName(path)) + "…\n");
  if (auto r = file->Forget(); !r) Fatal(r.error().Message());

  if (ext == ".eml" || ext == ".emlx") {
    auto hash = util::HashFile(path);
    if (!hash) Fatal(hash.error().Message());
    got = collectFile(c, path, path + "#sha256:" + *hash, [&](ingest::Sink& s) {
      return applemail::RunMessageFile(s, path, *hash, ext == ".emlx");
    });
    return false;
  }
  if (ext == ".pst" || ext == ".ost") {
#if ZC_WITH_PST
    ErrorOr<std::string> hash = [&] {
      HashingProgress hashing(size);
      return util::HashFile(path);
    }();
    if (!hash) Fatal(hash.error().Message());
    got = collectFile(
        c, path, path + "#sha256:" + *hash, [&](ingest::Sink& s) { return pstdrop::Run(s, path, *hash); },
        runProgress(size), file->MarkWhenClean(*hash));
#endif
    return false;
  }
  // An Outlook for Mac archive, or mbox text: a file or a takeout archive.
  const bool olm = ext == ".olm";
  ErrorOr<mbox::Drop> drop = [&] {
    HashingProgress hashing(size);
    return olm ? olmdrop::Open(path) : mbox::OpenDrop(path);
  }();
  if (!drop) Fatal(drop.error().Message());
  got = collectFile(
      c, path, path + "#sha256:" + drop->ContainerHash,
      [&](ingest::Sink& s) { return olm ? olmdrop::Run(s, *drop) : ingest::Run(s, *drop); },
      runProgress(size), file->MarkWhenClean(drop->ContainerHash));
  return false;
}

}  // namespace

void cmdDrop(const std::vector<std::string>& args) {
  collect::TuneAllocator();
  FlagSet fs("drop");
  const DropFlags f = defineDropFlags(fs);
  const std::string *db = f.DB, *source = f.Source, *self = f.Self, *name = f.Name;
  fs.Parse(flagsFirst(args, fs));

  if (fs.Args().size() != 1) {
    Fatal("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
  }
  checkKind(fs, *f.Kind);
  const std::vector<std::string> self_addrs = selfAddresses(fs, *self);
  const std::string path = fs.Args()[0];
  // A folder is read only when it is an Apple Mail export or holds some.
  const bool is_folder = util::InfoOf(path).IsDirectory();
  std::vector<std::string> export_files;
  if (is_folder) {
    export_files = applemail::FindExports(path);
    if (export_files.empty()) {
      Fatal(util::Shown(path) +
            " is a folder without an Apple Mail export: drop reads a folder only when it is an export "
            "(<Name>.mbox holding a file named mbox) or holds such exports; pass an export file or such a "
            "folder");
    }
  } else {
    requireRegularFile(path);
  }
  const std::string base = util::BaseName(path);
  const std::string ext = util::ASCIILower(util::Extension(base));
#if !ZC_WITH_PST
  // Before the store is opened: nothing is registered for a file this
  // build cannot read.
  if (ext == ".pst" || ext == ".ost") {
    Fatal(util::Shown(base) +
          ": this build of zelvar-collect has no Outlook support (.pst, .ost); it was built without libpff");
  }
#endif

  const collect::Route route = collect::DropRoute(dropKind(fs, f, path), *name);
  const std::string source_id = deriveSourceID(*source, route, self_addrs);
  // What can be told of the file without reading it through is told before
  // the store is touched.
  if (!is_folder) {
    refuseStoreAsInput(path, *db);
    if (ext == ".pst" || ext == ".ost") refuseNotOutlookFile(path);
  }
  Collection c = openCollection(*db, source_id, route, self_addrs);
  // What this run stores comes after it; a store that cannot say only
  // loses the overlap line.
  const int64_t before = store::LastMessageRowid(c.st).value_or(INT64_MAX);

  const uint64_t size = static_cast<uint64_t>(util::InfoOf(path).Size);
  collect::RunOutcome got;
  SummaryNotes notes;
  if (is_folder) {
    writeErr("hashing " + util::Shown(base) + "…\n");
    const std::vector<applemail::Export> exports = applemail::OpenExports(path, export_files);
    std::string hashes;
    for (const applemail::Export& ex : exports) {
      if (ex.Drop) hashes += (hashes.empty() ? "" : ",") + ex.Drop->ContainerHash;
    }
    got = collect(c, util::ValidUTF8(path + "#sha256:" + hashes),
                  [&](ingest::Sink& s) { return applemail::RunExports(s, exports, util::ValidUTF8(base)); });
  } else {
    notes.Unchanged = collectFileRoutes(c, path, ext, size, got);
  }
  const ingest::Result& res = got.Res;
  // A mistyped --self, --kind or --source makes a new source, into which a
  // file already collected goes a second time.
  if (res.New > 0)
    notes.Overlap = store::OtherSourceOverlap(c.st, source_id, before, 2000).value_or(store::Overlap{});

  std::string out;
  for (const ingest::FolderResult& sr : got.Folders) out += collect::FolderLine(sr) + "\n";
  out +=
      collectSummary("dropped " + util::Shown(base) + " → " + util::Shown(c.st.Path), source_id, res, notes);
  std::fwrite(out.data(), 1, out.size(), stdout);
  closeCollection(c);
}

}  // namespace zc::cli
