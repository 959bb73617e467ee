#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/collect.h"
#include "cli/report.h"
#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "pstdrop/pstdrop.h"
#include "store/store.h"
#include "util/files.h"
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

void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void cmdDrop(const std::vector<std::string>& args) {
  collect::TuneAllocator();
  FlagSet fs("drop");
  const std::string* db = fs.String("db", "", "orvel.db path (default: per-OS app data dir)");
  const std::string* source = fs.String(
      "source", "",
      "source id, e.g. gmail:" + std::string(kExampleAddr) + " (default: <kind>:<first --self addr>)");
  const std::string* kind =
      fs.String("kind", "gmail", "source kind: gmail | outlook | thunderbird | applemail");
  const std::string* self =
      fs.String("self", "",
                "comma-separated addresses that are YOU (direction inference); required on a source's first "
                "drop");
  const std::string* name = fs.String("name", "", "human display name for the source");
  fs.Parse(flagsFirst(args));

  if (fs.Args().size() != 1) {
    Fatal("drop needs exactly one export file (got " + std::to_string(fs.Args().size()) + ")");
  }
  const std::string path = fs.Args()[0];
  requireRegularFile(path);

  const std::vector<std::string> self_addrs = splitSelf(*self);
  const std::string source_id = deriveSourceID(*source, *kind + ":", self_addrs);
  Collection c = openCollection(*db, source_id, *kind, "file-drop", *name, self_addrs);

  const std::string base = util::BaseName(path);
  writeErr("hashing " + util::Shown(base) + "…\n");

  const std::string ext = util::ASCIILower(util::Extension(base));
  ingest::Result res;
  if (ext == ".pst" || ext == ".ost") {
    auto hash = mbox::HashFile(path);
    if (!hash) Fatal(hash.error().Message());
    res = collectFile(c, path, path + "#sha256:" + *hash,
                      [&](store::Store& s, int64_t run_id, const std::set<std::string>& own,
                          const ingest::Progress& progress, ingest::Result& r) {
                        return pstdrop::Run(s, run_id, path, *hash, c.source_id, own, progress, r);
                      });
  } else {
    // A file dropped into this source before and unchanged since (same
    // file, size and time) ends at once; the mark is the source's and the
    // file's, by its absolute path.
    const std::string mark_path = absolutePath(path);
    const std::optional<util::FileStamp> stamp = util::StampOf(path);
    auto mark = store::ReadMark(c.st, c.source_id, mark_path);
    if (!mark) Fatal("read mark: " + mark.error().Message());
    if (*mark && stamp && store::Unchanged(**mark, *stamp) && !(*mark)->PrefixHash.empty() &&
        !collect::IsStoreFile(c, path)) {
      res = collect(c, path + "#sha256:" + (*mark)->PrefixHash,
                    [](store::Store&, int64_t, const std::set<std::string>&, const ingest::Progress&,
                       ingest::Result&) -> ErrorOr<void> { return {}; });
    } else {
      // A run that does not end well must leave no mark to trust.
      if (*mark) {
        if (auto r = store::ForgetMark(c.st, c.source_id, mark_path); !r)
          Fatal("forget mark: " + r.error().Message());
      }
      auto drop = mbox::OpenDrop(path);
      if (!drop) Fatal(drop.error().Message());
      res =
          collectFile(c, path, path + "#sha256:" + drop->ContainerHash,
                      [&](store::Store& s, int64_t run_id, const std::set<std::string>& own,
                          const ingest::Progress& progress, ingest::Result& r) {
                        // Marked with the last batch when every stream was read cleanly and
                        // the file did not change meanwhile.
                        auto last = [&](store::Tx& tx) -> ErrorOr<void> {
                          if (r.Notes != 0 || r.Skipped != 0 || !stamp || util::StampOf(path) != stamp)
                            return {};
                          return store::WriteMark(
                              tx, c.source_id, store::WholeFileMark(mark_path, *stamp, drop->ContainerHash));
                        };
                        return ingest::Run(s, run_id, *drop, c.source_id, own, progress, r, last);
                      });
    }
  }

  const std::string out =
      collectSummary("dropped " + util::Shown(base) + " → " + util::Shown(c.st.Path), source_id, res);
  std::fwrite(out.data(), 1, out.size(), stdout);
  (void)c.st.Close();
}

}  // namespace zc::cli
