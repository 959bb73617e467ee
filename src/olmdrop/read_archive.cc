#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "ingest/ahead.h"
#include "olmdrop/olmdrop.h"
#include "util/text.h"

namespace zc::olmdrop {
namespace {

// Entries are read in pieces of this size: a large message never sits in
// memory whole.
constexpr size_t kPiece = 64 << 10;

ingest::Prepared skipped(std::string note) {
  ingest::Prepared p;
  p.Note = std::move(note);
  return p;
}

// Reads one message entry and hands over what it holds. False once the
// writer takes no more.
bool readEntry(const mbox::Drop& drop, const mbox::Stream& s, bool outgoing_folder,
               const std::string& source_id, const std::set<std::string>& own, const ingest::Emit& emit) {
  auto opened = s.Open();
  if (!opened) return emit(skipped("read " + s.Name + ": " + opened.error().Message()));
  util::ByteSource& src = **opened;
  MessageReader reader;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  for (;;) {
    auto got = src.Read(buf.get(), kPiece);
    // A damaged entry (cut data, a checksum that does not fit at its end)
    // stores nothing of what it held.
    if (!got) return emit(skipped("read " + s.Name + ": " + got.error().Message()));
    auto fed = reader.Feed(std::string_view(buf.get(), *got), *got == 0);
    if (!fed) return emit(skipped("parse " + s.Name + ": " + fed.error().Message()));
    if (*got == 0) break;
  }
  std::deque<Item>& items = reader.Items();
  if (items.empty()) return emit(skipped("parse " + s.Name + ": no email element"));
  // A file holds one <email>; should one hold more, each is kept, the
  // later ones under a numbered reference.
  for (size_t n = 1; !items.empty(); ++n, items.pop_front()) {
    // Stored text is valid UTF-8; an entry name need not be.
    std::string ref = drop.ContainerHash + "#olm:" + util::ValidUTF8(s.Name);
    if (n > 1) {
      // Piece by piece: GCC 12 at -O3 takes `"#" + number` for an
      // overlapping copy (-Wrestrict) and fails the build.
      ref += '#';
      ref += std::to_string(n);
    }
    auto m = mapItem(items.front(), outgoing_folder, own, source_id, std::move(ref));
    ingest::Prepared p;
    if (m) {
      p.Parsed = true;
      p.Msg = std::move(*m);
    } else {
      p.Note = "parse " + s.Name + ": " + m.error().Message();
    }
    if (!emit(std::move(p))) return false;
  }
  return true;
}

}  // namespace

ErrorOr<void> Run(store::Store& st, int64_t run_id, const mbox::Drop& drop, const std::string& source_id,
                  const std::set<std::string>& own, const ingest::Progress& progress, ingest::Result& result,
                  const std::function<ErrorOr<void>(store::Tx&)>& last) {
  store::RelaxedMerging relaxed(st);
  ingest::Writer w(st, run_id, result, progress);
  // Reading and mapping run on a second thread, ahead of the writer.
  auto r = ingest::WriteAhead(w, [&](const ingest::Emit& emit) {
    for (const mbox::Stream& s : drop.Streams) {
      const FolderKind kind = classify(folderPath(s.Name));
      if (kind == FolderKind::Left) continue;
      if (!readEntry(drop, s, kind == FolderKind::Outgoing, source_id, own, emit)) return;
    }
  });
  if (!r) return r;
  return w.Flush(last);
}

}  // namespace zc::olmdrop
