#include <utility>

#include "pstdrop/pff.h"
#include "pstdrop/pstdrop.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::pstdrop {
namespace {

// Imports one folder's e-mail items. Only an error of the writer is
// returned: everything else that goes wrong is noted and passed over.
ErrorOr<void> importFolder(Folder& folder, ingest::Writer& w, const std::string& hash, ingest::Sink& sink) {
  const std::string& name = folder.Name();
  const bool sent_class = isSentFolder(name);
  auto items = folder.Items();
  if (!items) {
    sink.Note("folder " + util::Quote(name) + ": " + items.error().Message());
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
    auto m = mapMessage(*props, it.NID(), name, sent_class, sink.Own(), sink.SourceID(), hash);
    if (!m) {
      w.Skip("folder " + util::Quote(name) + " message " + std::to_string(it.NID()) + ": " +
             m.error().Message());
      continue;
    }
    if (auto r = w.Add(std::move(*m)); !r) return r;
  }
  if (it.Err()) sink.Note("folder " + util::Quote(name) + " iterator: " + it.Err()->Message());
  return {};
}

}  // namespace

ErrorOr<void> Import(Pst& pst, ingest::Sink& sink, const std::string& hash) {
  // The full-text index merges less eagerly while the file goes in.
  store::RelaxedMerging relaxed(sink.St());
  ingest::Writer w(sink);
  auto walked = pst.Walk([&](Folder& f) { return importFolder(f, w, hash, sink); });
  if (!walked) {
    // What was read before the hierarchy gave out is kept: the open batch
    // is committed (after a failed insert there is none left).
    if (auto r = w.Flush(); !r) sink.Note(r.error().Message());
    return walked;
  }
  return w.Flush(sink.Last());
}

ErrorOr<void> Run(ingest::Sink& sink, const std::string& path, const std::string& hash) {
  auto fd = util::OpenForReading(path);
  if (!fd) return Fail(fd.error());
  auto pst = OpenPff(fd->get());
  if (!pst) {
    if (Is(pst.error(), std::errc::invalid_argument)) return Err(path + " is " + pst.error().Message());
    return Wrap("open pst", pst.error());
  }
  // The reader is released before the descriptor closes.
  return Import(**pst, sink, hash);
}

}  // namespace zc::pstdrop
