#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "ingest/ahead.h"
#include "olmdrop/olmdrop.h"
#include "olmdrop/zip.h"
#include "util/files.h"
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
bool readEntry(const mbox::Drop& drop, ZipReader& zr, const ZipEntry& s, bool outgoing_folder,
               const ingest::Sink& sink, const ingest::Emit& emit) {
  auto opened = zr.OpenEntry(s);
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
    auto m = mapItem(items.front(), outgoing_folder, sink.Own(), sink.SourceID(), std::move(ref));
    ingest::Prepared p;
    if (m) {
      p.Parsed = true;
      p.Msg = std::move(*m);
      // Stored all the same, with a word on what did not fit.
      if (!items.front().Cut.empty()) p.Note = "parse " + s.Name + ": " + items.front().Cut;
    } else {
      p.Note = "parse " + s.Name + ": " + m.error().Message();
    }
    if (!emit(std::move(p))) return false;
  }
  return true;
}

}  // namespace

ErrorOr<void> Run(ingest::Sink& sink, const mbox::Drop& drop,
                  const std::function<bool(std::string_view)>& only) {
  auto zr = ZipReader::Open(drop.Path);
  if (!zr) return Wrap("open olm archive", zr.error());
  ZipReader& reader = **zr;
  const std::string base = util::BaseName(drop.Path);
  if (!drop.Note.empty()) sink.Note(drop.Note);
  store::RelaxedMerging relaxed(sink.St());
  ingest::Writer w(sink);
  // Noted once the reader thread is done: the listing stopped early.
  std::string stopped;
  // Reading and mapping run on a second thread, ahead of the writer; the
  // directory is walked as it is read, one entry at a time.
  auto r = ingest::WriteAhead(w, [&](const ingest::Emit& emit) {
    ZipEntry e;
    for (;;) {
      auto more = reader.Next(&e);
      if (!more) {
        stopped = "read " + base + ": " + more.error().Message();
        return;
      }
      if (!*more) break;
      if (!isMessageEntry(e.Name) || (only && !only(e.Name))) continue;
      const FolderKind kind = classify(folderPath(e.Name));
      if (kind == FolderKind::Left) continue;
      if (!readEntry(drop, reader, e, kind == FolderKind::Outgoing, sink, emit)) return;
      // The entry that met the bound was noted with it.
      if (reader.Spent()) return;
    }
    // The bound met while passing over an entry of a damaged archive.
    if (reader.Spent()) stopped = "read " + base + ": " + reader.SpentText();
  });
  if (!r) return r;
  if (!stopped.empty()) sink.Note(stopped);
  return w.Flush(sink.Last());
}

}  // namespace zc::olmdrop
