#include "folders/message_folder.h"

#include <dirent.h>

#include <cerrno>
#include <utility>

#include "util/listing.h"
#include "util/sha256.h"
#include "util/text.h"

namespace zc::folders {
namespace {

// Marks are written with the writer's batch once this many are waiting: a
// mailbox spread over many small folders (a Gmail label's) still goes in
// batches of the writer's size, not a small one per folder.
constexpr size_t kMarksPerFlush = ingest::kBatchSize;
// The files of small folders are read together, this many at most, so a
// mailbox of many small folders does not start a reading thread for each.
constexpr size_t kFilesPerPass = 2000;

// Notes end up in the run record, which holds valid UTF-8 only.
void note(ingest::Sink& sink, const std::string& text) { sink.Note(util::ValidUTF8(text)); }

// The message files of folder `dir` as listed: regular files (never links)
// that `hook` takes. Nothing when the folder cannot be listed, with errno
// telling why.
std::optional<std::vector<ListedFile>> listFolder(const std::string& dir, size_t index,
                                                  const MessageFolderHook& hook) {
  util::DirHandle d(opendir(dir.c_str()));
  if (!d) return std::nullopt;
  const std::vector<util::Entry> entries = util::ReadEntries(d.get());
  // The listing's file names, for a route that decides by a file's
  // neighbours; one that takes every file does without them.
  std::unordered_set<std::string> names;
  if (hook.IsMessage) {
    for (const util::Entry& e : entries) {
      if (!e.is_dir) names.insert(e.name);
    }
  }
  std::vector<ListedFile> out;
  for (const util::Entry& e : entries) {
    if (e.is_dir || (hook.IsMessage && !hook.IsMessage(e.name, names))) continue;
    const std::optional<util::FileStamp> stamp = util::RegularStampAt(dirfd(d.get()), e.name);
    if (!stamp) {
      // A link or a pipe is passed over; anything else that cannot be
      // looked up is read, so its error is noted.
      const util::FileKind kind = util::InfoAt(dirfd(d.get()), e.name, util::Links::NoFollow).Kind;
      if (kind == util::FileKind::Other || kind == util::FileKind::Directory) continue;
      out.push_back(ListedFile{index, e.name, util::FileStamp{}});
      continue;
    }
    out.push_back(ListedFile{index, e.name, *stamp});
  }
  return out;
}

}  // namespace

ErrorOr<FoldersRead> ReadMessageFolders(
    ingest::Sink& sink, const std::vector<std::string>& dirs, const MessageFolderHook& hook,
    const std::function<ErrorOr<void>(const FoldersRead&, store::Tx&)>& last) {
  FoldersRead got;
  ingest::Writer w(sink);
  std::vector<store::Mark> done;
  auto writeDone = [&](store::Tx& tx) -> ErrorOr<void> {
    auto r = store::WriteMarks(tx, sink.SourceID(), done);
    if (r) done.clear();
    return r;
  };
  std::vector<ListedFile> pass;
  auto readPass = [&]() -> ErrorOr<void> {
    // Filled by the reading thread, taken here once it has been joined.
    std::vector<std::string> notes;
    int64_t left = 0;
    std::string unreadable;
    auto r = ingest::WriteAhead(w, [&](const ingest::Emit& emit) {
      for (const ListedFile& f : pass) {
        const std::string path = util::JoinPath(dirs[f.DirIndex], f.Name);
        ErrorOr<MessageFile> raw = ReadMessage(path, hook.Cap, util::Links::NoFollow);
        FileOutcome o;
        if (!raw) {
          // Gone, or turned into a link or a pipe since it was listed:
          // nothing to read.
          if (NotAMessageFile(raw.error())) continue;
          o = hook.ReadFailed(f, raw.error());
        } else if (!raw->Settled) {
          // A program may still be writing the file: stored now, a cut
          // message would stand for the whole one for good. The next run
          // takes it.
          ++left;
          continue;
        } else {
          o = hook.Read(f, path, *raw);
        }
        if (!o.Note.empty()) notes.push_back(std::move(o.Note));
        if (!o.Unreadable.empty() && unreadable.empty()) unreadable = std::move(o.Unreadable);
        if (o.Done) done.push_back(store::StampMark(path, f.Stamp));
        // The hand-over may wait for the writer: the raw bytes are not kept
        // meanwhile.
        if (raw) std::string().swap(raw->Bytes);
        if (o.Item && !emit(std::move(*o.Item))) return;
      }
    });
    pass.clear();
    got.Left += left;
    if (got.Unreadable.empty()) got.Unreadable = std::move(unreadable);
    if (!r) return r;
    for (const std::string& n : notes) note(sink, n);
    if (done.size() >= kMarksPerFlush) return w.Flush(writeDone);
    return {};
  };
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    std::optional<std::vector<ListedFile>> files = listFolder(dir, i, hook);
    if (!files) {
      // One that vanished meanwhile holds nothing to miss.
      if (const int err = errno; err != ENOENT && got.Unreadable.empty()) {
        got.Unreadable = ErrnoError("list " + dir, err).Message();
      }
      continue;
    }
    if (hook.DropKnown) {
      if (auto r = hook.DropKnown(dir, *files); !r) return Fail(r.error());
    }
    for (ListedFile& f : *files) {
      pass.push_back(std::move(f));
      if (pass.size() >= kFilesPerPass) {
        if (auto r = readPass(); !r) return Fail(r.error());
      }
    }
  }
  if (!pass.empty()) {
    if (auto r = readPass(); !r) return Fail(r.error());
  }
  auto r = w.Flush([&](store::Tx& tx) -> ErrorOr<void> {
    if (auto m = writeDone(tx); !m) return m;
    return last ? last(got, tx) : ErrorOr<void>{};
  });
  if (!r) return Fail(r.error());
  return got;
}

std::string FileHash(const MessageFile& raw, const std::string& path) {
  if (raw.Whole) return util::Sha256Hex(raw.Bytes);
  auto hash = util::HashFile(path);
  return hash ? *hash : "unhashed";
}

}  // namespace zc::folders
