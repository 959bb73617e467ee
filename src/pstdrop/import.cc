#include <utility>

#include "pstdrop/pff.h"
#include "pstdrop/pstdrop.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::pstdrop {
namespace {

// Imports one folder's e-mail items. Only an error of the writer is
// returned: everything else that goes wrong is noted and passed over.
ErrorOr<void> importFolder(Folder& folder, ingest::Writer& w, const std::string& hash,
                           const std::string& source_id, const std::set<std::string>& own,
                           ingest::Result& result) {
  const std::string& name = folder.Name();
  const bool sent_class = isSentFolder(name);
  auto items = folder.Items();
  if (!items) {
    result.Note("folder " + util::Quote(name) + ": " + items.error().Message());
    return {};
  }
  if (!*items) return {};  // no messages
  ItemCursor& it = **items;
  while (it.Next()) {
    if (!isMailClass(it.Class())) continue;
    auto props = it.Read();
    if (!props) {
      w.Skip("folder " + util::Quote(name) + " message " + std::to_string(it.NID()) + ": " +
             props.error().Message());
      continue;
    }
    auto m = mapMessage(*props, it.NID(), name, sent_class, own, source_id, hash);
    if (!m) {
      w.Skip("folder " + util::Quote(name) + " message " + std::to_string(it.NID()) + ": " +
             m.error().Message());
      continue;
    }
    if (auto r = w.Add(std::move(*m)); !r) return r;
  }
  if (it.Err()) result.Note("folder " + util::Quote(name) + " iterator: " + it.Err()->Message());
  return {};
}

}  // namespace

ErrorOr<void> Import(Pst& pst, store::Store& st, int64_t run_id, const std::string& hash,
                     const std::string& source_id, const std::set<std::string>& own,
                     const ingest::Progress& progress, ingest::Result& result,
                     const std::function<ErrorOr<void>(store::Tx&)>& last) {
  // The full-text index merges less eagerly while the file goes in.
  store::RelaxedMerging relaxed(st);
  ingest::Writer w(st, run_id, result, progress);
  auto walked = pst.Walk([&](Folder& f) { return importFolder(f, w, hash, source_id, own, result); });
  if (!walked) {
    // What was read before the hierarchy gave out is kept: the open batch
    // is committed (after a failed insert there is none left).
    if (auto r = w.Flush(); !r) result.Note(r.error().Message());
    return walked;
  }
  return w.Flush(last);
}

ErrorOr<void> Run(store::Store& st, int64_t run_id, const std::string& path, const std::string& hash,
                  const std::string& source_id, const std::set<std::string>& own,
                  const ingest::Progress& progress, ingest::Result& result,
                  const std::function<ErrorOr<void>(store::Tx&)>& last) {
  auto fd = util::OpenForReading(path);
  if (!fd) return Fail(fd.error());
  auto pst = OpenPff(fd->get());
  if (!pst) {
    if (Is(pst.error(), std::errc::invalid_argument)) return Err(path + " is " + pst.error().Message());
    return Wrap("open pst", pst.error());
  }
  // The reader is released before the descriptor closes.
  return Import(**pst, st, run_id, hash, source_id, own, progress, result, last);
}

}  // namespace zc::pstdrop
