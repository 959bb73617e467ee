#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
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

// `path` made absolute, so that a file names the same mark from any
// working folder; as given when that fails.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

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
// unchanged since (same file, size, modification and change time) ends at
// once, without hashing it, with the input reference "<path>#unchanged": the mark is the
// source's and the file's, by its absolute path, and is written with the
// last batch of a run that read the whole file cleanly while it did not
// change. Any other run first forgets the mark, so that one that does not
// end well leaves none to trust. Returns whether the file was unchanged.
bool collectFileRoutes(Collection& c, const std::string& path, const std::string& ext, uint64_t size,
                       ingest::Result& res) {
  const std::string mark_path = absolutePath(path);
  const std::optional<util::FileStamp> stamp = util::StampOf(path);
  auto mark = store::ReadMark(c.st, c.source_id, mark_path);
  if (!mark) Fatal("read mark: " + mark.error().Message());
  if (*mark && stamp && store::Unchanged(**mark, *stamp) && !(*mark)->PrefixHash.empty() &&
      !collect::IsStoreFile(c, path)) {
    // Nothing is read or hashed: the run records no hash of its own.
    res = collect(c, path + "#unchanged",
                  [](store::Store&, int64_t, const std::set<std::string>&, const ingest::Progress&,
                     ingest::Result&) -> ErrorOr<void> { return {}; });
    return true;
  }
  writeErr("hashing " + util::Shown(util::BaseName(path)) + "…\n");
  if (*mark) {
    if (auto r = store::ForgetMark(c.st, c.source_id, mark_path); !r)
      Fatal("forget mark: " + r.error().Message());
  }
  // Runs with the last batch of reader `r`, once the file's hash is known.
  auto markWhenClean = [&](const ingest::Result& r, const std::string& hash) {
    return [&r, &c, &stamp, &mark_path, &path, hash](store::Tx& tx) -> ErrorOr<void> {
      if (r.Notes != 0 || r.Skipped != 0 || !stamp || util::StampOf(path) != stamp) return {};
      return store::WriteMark(tx, c.source_id, store::WholeFileMark(mark_path, *stamp, hash));
    };
  };

  if (ext == ".eml" || ext == ".emlx") {
    auto hash = util::HashFile(path);
    if (!hash) Fatal(hash.error().Message());
    res = collectFile(c, path, path + "#sha256:" + *hash,
                      [&](store::Store& s, int64_t run_id, const std::set<std::string>& own,
                          const ingest::Progress& progress, ingest::Result& r) {
                        return applemail::RunMessageFile(s, run_id, path, *hash, ext == ".emlx", c.source_id,
                                                         own, progress, r);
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
    res = collectFile(
        c, path, path + "#sha256:" + *hash,
        [&](store::Store& s, int64_t run_id, const std::set<std::string>& own,
            const ingest::Progress& progress, ingest::Result& r) {
          return pstdrop::Run(s, run_id, path, *hash, c.source_id, own, progress, r, markWhenClean(r, *hash));
        },
        runProgress(size));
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
  res = collectFile(
      c, path, path + "#sha256:" + drop->ContainerHash,
      [&](store::Store& s, int64_t run_id, const std::set<std::string>& own, const ingest::Progress& progress,
          ingest::Result& r) {
        auto last = markWhenClean(r, drop->ContainerHash);
        if (olm) return olmdrop::Run(s, run_id, *drop, c.source_id, own, progress, r, last);
        return ingest::Run(s, run_id, *drop, c.source_id, own, progress, r, last);
      },
      runProgress(size));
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

  const std::string kind = dropKind(fs, f, path);
  const std::string source_id = deriveSourceID(*source, kind + ":", self_addrs);
  // What can be told of the file without reading it through is told before
  // the store is touched.
  if (!is_folder) {
    if (util::InfoOf(path).SameFile(util::InfoOf(resolveDB(*db)))) {
      Fatal(util::Shown(path) + " is the store itself; pass an export file");
    }
    refuseDatabase(path);
    if (ext == ".pst" || ext == ".ost") refuseNotOutlookFile(path);
  }
  Collection c = openCollection(*db, source_id, kind, "file-drop", *name, self_addrs);
  // What this run stores comes after it; a store that cannot say only
  // loses the overlap line.
  const int64_t before = store::LastMessageRowid(c.st).value_or(INT64_MAX);

  const uint64_t size = static_cast<uint64_t>(util::InfoOf(path).Size);
  ingest::Result res;
  SummaryNotes notes;
  std::vector<tbdrop::StoreResult> stores;
  if (is_folder) {
    writeErr("hashing " + util::Shown(base) + "…\n");
    const std::vector<applemail::Export> exports = applemail::OpenExports(path, export_files);
    std::string hashes;
    for (const applemail::Export& ex : exports) {
      if (ex.Drop) hashes += (hashes.empty() ? "" : ",") + ex.Drop->ContainerHash;
    }
    res = collect(c, util::ValidUTF8(path + "#sha256:" + hashes),
                  [&](store::Store& s, int64_t run_id, const std::set<std::string>& own,
                      const ingest::Progress& progress, ingest::Result& r) {
                    return applemail::RunExports(s, run_id, exports, util::ValidUTF8(base), c.source_id, own,
                                                 progress, r, stores);
                  });
  } else {
    notes.Unchanged = collectFileRoutes(c, path, ext, size, res);
  }
  // A mistyped --self, --kind or --source makes a new source, into which a
  // file already collected goes a second time.
  if (res.New > 0)
    notes.Overlap = store::OtherSourceOverlap(c.st, source_id, before, 2000).value_or(store::Overlap{});

  std::string out;
  for (const tbdrop::StoreResult& sr : stores) out += collect::FolderLine(sr) + "\n";
  out +=
      collectSummary("dropped " + util::Shown(base) + " → " + util::Shown(c.st.Path), source_id, res, notes);
  std::fwrite(out.data(), 1, out.size(), stdout);
  closeCollection(c);
}

}  // namespace zc::cli
