#include "applemail/collect_mail.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "applemail/emlx.h"
#include "applemail/mac_db.h"
#include "ingest/ahead.h"
#include "ingest/ingest.h"
#include "mail/parse.h"
#include "store/insert_batch.h"
#include "tbdrop/collect_stores.h"
#include "util/files.h"
#include "util/listing.h"
#include "util/meter.h"
#include "util/sha256.h"
#include "util/text.h"

namespace zc::applemail {
namespace {

// A message file is read whole: the first line, the message (at most
// kEmlxMessageCap bytes) and the property list after it.
constexpr size_t kFileCap = kEmlxMessageCap + (1 << 20);

// Notes end up in the run record, which holds valid UTF-8 only.
void note(ingest::Result& result, const std::string& text) { result.Note(util::ValidUTF8(text)); }

// The part of a message file's raw reference that names it: the rest of
// the reference is its path below the library folder.
constexpr char kEmlxRef[] = "#emlx:";

// The content hash of a file read: from the bytes in hand when they are the
// whole file, else read again from the file.
std::string fileHash(const tbdrop::MessageFile& raw, const std::string& path) {
  if (raw.Whole) return util::Sha256Hex(raw.Bytes);
  auto hash = util::HashFile(path);
  return hash ? *hash : "unhashed";
}

// One message file of a "Messages" folder to read: the folder (below the
// library), its name and its stamp when it was looked at.
struct ToRead {
  std::string Dir;
  std::string Name;
  util::FileStamp Stamp;
};

// What one message file came to. `Mark` is set when the file is done with
// for as long as it stays as it is: stored (with or without a note), left
// out as deleted by its own flags, or holding nothing. A file that could
// not be read or parsed, was still being written, or was left out only
// because the index says deleted, is looked at again by the next run.
struct Outcome {
  std::optional<ingest::Prepared> Item;  // for the writer
  std::string Note;                      // a note about a message that is stored all the same
  bool Mark = false;
};

// The outcome of message file `name` (path `rel` below the library) of
// mailbox `m`.
Outcome prepare(const Library& lib, const Mailbox& m, const std::string& rel, const std::string& name,
                const std::string& source_id, const std::set<std::string>& own, EnvelopeIndex& index) {
  Outcome out;
  const std::string path = util::JoinPath(lib.Root, rel);
  const std::string shown = m.Folder + "/" + name;
  auto noted = [&](const std::string& why) {
    ingest::Prepared it;
    it.Note = util::ValidUTF8(shown + ": " + why);
    out.Item = std::move(it);
    return std::move(out);
  };
  ErrorOr<tbdrop::MessageFile> raw = tbdrop::ReadMessage(path, kFileCap, /*no_follow=*/true);
  if (!raw) {
    // Gone, or turned into a link or a pipe since it was listed: nothing
    // to read. Anything else is a message that could not be read.
    if (tbdrop::NotAMessageFile(raw.error())) return out;
    return noted("cannot read: " + raw.error().Message());
  }
  // Apple Mail may still be writing the file: stored now, a cut message
  // would stand for the whole one for good. The next run takes it.
  if (!raw->Settled) return noted("left for the next run (still being written)");
  if (raw->Bytes.empty()) {
    out.Note = util::ValidUTF8(shown + ": empty file");
    out.Mark = true;
    return out;
  }
  auto frame = ParseEmlx(raw->Bytes);
  if (!frame) return noted(frame.error().Message());
  if ((frame->Flags & kFlagDeleted) != 0) {
    out.Mark = true;
    return out;
  }
  auto p = mail::Parse(std::string_view(raw->Bytes).substr(frame->Offset, frame->Length));
  if (!p) return noted(p.error().Message());
  // Mail's index may know of a deletion the file's flags do not show yet.
  if (index.Deleted(MessageNumber(name), p->Subject)) return out;
  std::string raw_ref = fileHash(*raw, path) + kEmlxRef + util::ValidUTF8(rel);
  const std::string direction = ingest::Direction(p->From, own, m.IsSent);
  ingest::Prepared it;
  it.Parsed = true;
  it.Msg = ingest::ToMessage(std::move(*p), source_id, direction, std::move(raw_ref));
  out.Item = std::move(it);
  if (!frame->Note.empty()) out.Note = util::ValidUTF8(shown + ": " + frame->Note);
  out.Mark = true;
  return out;
}

// True for a base name ending in ".emlx" (so ".partial.emlx" too), any
// letter case.
bool isEmlxName(const std::string& base) { return util::HasSuffix(util::ASCIILower(base), ".emlx"); }

// The message files of "Messages" folder `dir` (absolute) to read: those
// that are regular files (never links) not marked as they are now, except
// a "N.partial.emlx" whose full "N.emlx" is beside it. Nothing when the
// folder cannot be listed, with errno telling why.
ErrorOr<std::optional<std::vector<ToRead>>> toRead(store::Store& st, const std::string& source_id,
                                                   const std::string& root, const std::string& rel_dir) {
  const std::string dir = util::JoinPath(root, rel_dir);
  util::DirHandle d(opendir(dir.c_str()));
  if (!d) return std::optional<std::vector<ToRead>>();
  const std::vector<util::Entry> entries = util::ReadEntries(d.get());
  std::unordered_set<std::string> names;
  for (const util::Entry& e : entries) {
    if (!e.is_dir && isEmlxName(e.name)) names.insert(e.name);
  }
  auto marks = store::MarksIn(st, source_id, dir);
  if (!marks) return Fail(marks.error());
  std::unordered_map<std::string, store::Mark> marked;
  for (store::Mark& mk : *marks) {
    const std::string name = util::BaseName(mk.Path);
    marked.emplace(name, std::move(mk));
  }
  std::vector<ToRead> out;
  for (const util::Entry& e : entries) {
    if (names.count(e.name) == 0) continue;
    constexpr std::string_view kPartial = ".partial.emlx";
    if (util::HasSuffix(util::ASCIILower(e.name), kPartial) &&
        names.count(e.name.substr(0, e.name.size() - kPartial.size()) + ".emlx") != 0)
      continue;
    const std::optional<util::FileStamp> stamp = util::RegularStampAt(dirfd(d.get()), e.name);
    if (!stamp) {
      // A link or a pipe is passed over; anything else that cannot be
      // looked up is read, so its error is noted.
      const util::FileKind kind = util::InfoAt(dirfd(d.get()), e.name, util::Links::NoFollow).Kind;
      if (kind == util::FileKind::Other || kind == util::FileKind::Directory) continue;
      out.push_back(ToRead{rel_dir, e.name, util::FileStamp{}});
      continue;
    }
    if (auto mk = marked.find(e.name); mk != marked.end() && store::Unchanged(mk->second, *stamp)) continue;
    out.push_back(ToRead{rel_dir, e.name, *stamp});
  }
  return std::optional<std::vector<ToRead>>(std::move(out));
}

// Marks are written with the writer's batch once this many are waiting:
// a mailbox spread over many small folders (a Gmail label's) still goes in
// batches of the writer's size, not a small one per folder.
constexpr size_t kMarksPerFlush = ingest::kBatchSize;
// The files of small folders are read together, this many at most, so a
// mailbox of many small folders does not start a reading thread for each.
constexpr size_t kFilesPerPass = 2000;

// Collects mailbox `m` "Messages" folder by folder: the files of a folder
// not marked as they are now are read, framed and parsed on a second
// thread ahead of the writer (those of several small folders in one pass),
// and the marks of those done with are written in the transaction of a
// later batch (at the latest the mailbox's last), so a mark is never stored
// without its file's row. A folder that cannot be listed goes to
// `*unreadable`.
ErrorOr<void> runMailbox(store::Store& st, int64_t run_id, const Library& lib, const Mailbox& m,
                         const std::string& source_id, const std::set<std::string>& own, EnvelopeIndex& index,
                         ingest::Result& result, const ingest::Progress& progress, std::string* unreadable) {
  ingest::Writer w(st, run_id, result, progress);
  std::vector<store::Mark> done;
  auto writeDone = [&](store::Tx& tx) -> ErrorOr<void> {
    auto r = store::WriteMarks(tx, source_id, done);
    if (r) done.clear();
    return r;
  };
  std::vector<ToRead> pass;
  auto readPass = [&]() -> ErrorOr<void> {
    // Filled by the reading thread, read here once it has been joined.
    std::vector<std::string> notes;
    auto r = ingest::WriteAhead(w, [&](const ingest::Emit& emit) {
      for (const ToRead& f : pass) {
        const std::string rel = util::JoinPath(f.Dir, f.Name);
        Outcome o = prepare(lib, m, rel, f.Name, source_id, own, index);
        if (!o.Note.empty()) notes.push_back(std::move(o.Note));
        if (o.Mark) {
          done.push_back(store::StampMark(util::JoinPath(lib.Root, rel), f.Stamp));
        }
        if (o.Item && !emit(std::move(*o.Item))) return;
      }
    });
    pass.clear();
    if (!r) return r;
    for (const std::string& n : notes) note(result, n);
    if (done.size() >= kMarksPerFlush) return w.Flush(writeDone);
    return {};
  };
  for (const std::string& rel_dir : m.MessageDirs) {
    auto files = toRead(st, source_id, lib.Root, rel_dir);
    if (!files) return Fail(files.error());
    if (!*files) {
      if (const int err = errno; err != ENOENT && unreadable->empty())
        *unreadable = ErrnoError("list " + util::JoinPath(lib.Root, rel_dir), err).Message();
      continue;
    }
    for (ToRead& f : **files) pass.push_back(std::move(f));
    if (pass.size() >= kFilesPerPass) {
      if (auto r = readPass(); !r) return r;
    }
  }
  if (!pass.empty()) {
    if (auto r = readPass(); !r) return r;
  }
  return w.Flush(writeDone);
}

}  // namespace

ErrorOr<void> Run(store::Store& st, int64_t run_id, const Library& lib, const std::string& source_id,
                  const std::set<std::string>& own, const ingest::Progress& progress, ingest::Result& result,
                  std::vector<tbdrop::StoreResult>& stores) {
  EnvelopeIndex index(lib.Root);
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(st);
  for (const Mailbox& m : lib.Mailboxes) {
    if (!m.Skipped.empty()) {
      stores.push_back(tbdrop::StoreResult{m.Folder, tbdrop::StoreResult::State::Excluded, 0, m.Skipped});
      continue;
    }
    if (!m.Unreadable.empty() && m.MessageDirs.empty()) {
      note(result, m.Folder + ": cannot read: " + m.Unreadable);
      stores.push_back(
          tbdrop::StoreResult{m.Folder, tbdrop::StoreResult::State::Unreadable, 0, m.Unreadable});
      continue;
    }
    // A mailbox removed since discovery (moved or deleted in Mail).
    const util::FileInfo info = util::InfoOf(m.Path);
    if (!info.IsDirectory()) {
      const std::string why = info.Exists() ? "not a folder" : std::strerror(info.Errno);
      note(result, m.Folder + ": " + why);
      stores.push_back(tbdrop::StoreResult{m.Folder, tbdrop::StoreResult::State::OpenFailed, 0, why});
      continue;
    }
    const int64_t before = result.New;
    util::SetInputName(m.Folder);
    std::string unreadable = m.Unreadable;
    if (auto r = runMailbox(st, run_id, lib, m, source_id, own, index, result, progress, &unreadable); !r)
      return r;
    if (!unreadable.empty()) {
      // What could be read is kept; the mailbox is not taken for whole.
      note(result, m.Folder + ": cannot read: " + unreadable);
      tbdrop::StoreResult cut{m.Folder, tbdrop::StoreResult::State::Unreadable, result.New - before,
                              unreadable};
      cut.ReadSome = true;
      stores.push_back(std::move(cut));
      continue;
    }
    stores.push_back(
        tbdrop::StoreResult{m.Folder, tbdrop::StoreResult::State::Collected, result.New - before, ""});
  }
  return {};
}

std::vector<Export> OpenExports(const std::string& dir, const std::vector<std::string>& files) {
  std::vector<Export> out;
  const std::string base = util::BaseName(dir);
  for (const std::string& rel : files) {
    Export ex;
    const size_t slash = rel.rfind('/');
    ex.Name = slash == std::string::npos ? base : rel.substr(0, slash);
    ex.File = util::JoinPath(dir, rel);
    auto drop = mbox::OpenMboxFile(ex.File);
    if (drop) {
      ex.Drop = std::move(*drop);
    } else {
      ex.OpenErr = drop.error().Message();
    }
    out.push_back(std::move(ex));
  }
  return out;
}

ErrorOr<void> RunExports(store::Store& st, int64_t run_id, const std::vector<Export>& exports,
                         const std::string& shown_name, const std::string& source_id,
                         const std::set<std::string>& own, const ingest::Progress& progress,
                         ingest::Result& result, std::vector<tbdrop::StoreResult>& stores) {
  bool any_bytes = false;
  for (const Export& ex : exports) {
    if (!ex.Drop) {
      note(result, ex.Name + ": " + ex.OpenErr);
      stores.push_back(tbdrop::StoreResult{ex.Name, tbdrop::StoreResult::State::OpenFailed, 0, ex.OpenErr});
      continue;
    }
    if (util::InfoOf(ex.File).Size > 0) any_bytes = true;
    const int64_t before = result.New;
    if (auto r = ingest::Run(st, run_id, *ex.Drop, source_id, own, progress, result); !r) return r;
    stores.push_back(
        tbdrop::StoreResult{ex.Name, tbdrop::StoreResult::State::Collected, result.New - before, ""});
  }
  if (any_bytes && result.New + result.Dup + result.Skipped == 0) {
    note(result, "no messages found in " + shown_name);
  }
  return {};
}

ErrorOr<void> RunMessageFile(store::Store& st, int64_t run_id, const std::string& path,
                             const std::string& hash, bool emlx, const std::string& source_id,
                             const std::set<std::string>& own, const ingest::Progress& progress,
                             ingest::Result& result) {
  const std::string base = util::BaseName(path);
  std::optional<tbdrop::MessageFile> raw = tbdrop::readMessageFile(path, kFileCap);
  if (!raw) {
    note(result, base + ": cannot be read");
    ++result.Skipped;
    return {};
  }
  // An empty file: the caller notes that it held no message.
  if (raw->Bytes.empty()) return {};
  std::string_view message = raw->Bytes;
  size_t offset = 0;
  std::string frame_note;
  if (emlx) {
    auto frame = ParseEmlx(raw->Bytes);
    if (!frame) {
      note(result, base + ": " + frame.error().Message());
      ++result.Skipped;
      return {};
    }
    offset = frame->Offset;
    message = message.substr(frame->Offset, frame->Length);
    frame_note = std::move(frame->Note);
  } else {
    message = message.substr(0, kEmlxMessageCap);
  }
  auto p = mail::Parse(message);
  if (!p) {
    note(result, base + ": " + p.error().Message());
    ++result.Skipped;
    return {};
  }
  ingest::Writer w(st, run_id, result, progress);
  const std::string direction = ingest::Direction(p->From, own);
  std::string raw_ref = hash + "#" + std::to_string(offset);
  if (auto r = w.Add(ingest::ToMessage(std::move(*p), source_id, direction, std::move(raw_ref))); !r)
    return r;
  if (!frame_note.empty()) note(result, base + ": " + frame_note);
  return w.Flush();
}

}  // namespace zc::applemail
