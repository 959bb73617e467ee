#include "applemail/collect_mail.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "applemail/emlx.h"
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

// The row of one message file of mailbox `m`, or the note of why it has
// none; nothing when the file is to be passed over.
std::optional<ingest::Prepared> prepare(const Library& lib, const Mailbox& m, const std::string& rel,
                                        const std::string& source_id, const std::set<std::string>& own) {
  const std::string path = util::JoinPath(lib.Root, rel);
  std::optional<tbdrop::MessageFile> raw = tbdrop::readMessageFile(path, kFileCap);
  if (!raw || raw->Bytes.empty()) return std::nullopt;
  ingest::Prepared it;
  // Apple Mail may still be writing the file: stored now, a cut message
  // would stand for the whole one for good. The next run takes it.
  if (!raw->Settled) {
    it.Note = util::ValidUTF8(m.Folder + "/" + util::BaseName(rel) +
                              ": left for the next run (still being written)");
    return it;
  }
  auto frame = ParseEmlx(raw->Bytes);
  if (!frame) {
    it.Note = util::ValidUTF8(m.Folder + "/" + util::BaseName(rel) + ": " + frame.error().Message());
    return it;
  }
  if ((frame->Flags & kFlagDeleted) != 0) return std::nullopt;
  auto p = mail::Parse(std::string_view(raw->Bytes).substr(frame->Offset, frame->Length));
  if (!p) {
    it.Note = util::ValidUTF8(m.Folder + "/" + util::BaseName(rel) + ": " + p.error().Message());
    return it;
  }
  std::string raw_ref = fileHash(*raw, path) + kEmlxRef + util::ValidUTF8(rel);
  const std::string direction = ingest::Direction(p->From, own, m.IsSent);
  it.Parsed = true;
  it.Msg = ingest::ToMessage(std::move(*p), source_id, direction, std::move(raw_ref));
  return it;
}

ErrorOr<void> runMailbox(store::Store& st, int64_t run_id, const Library& lib, const Mailbox& m,
                         const std::string& source_id, const std::set<std::string>& own,
                         const std::unordered_set<std::string>& known, ingest::Result& result,
                         const ingest::Progress& progress) {
  ingest::Writer w(st, run_id, result, progress);
  // Files are read, framed and parsed on a second thread, ahead of the
  // writer, as the lines of an mbox file are.
  auto r = ingest::WriteAhead(w, [&](const ingest::Emit& emit) {
    for (const std::string& rel : m.Files) {
      if (known.count(util::ValidUTF8(rel)) != 0) continue;
      std::optional<ingest::Prepared> it = prepare(lib, m, rel, source_id, own);
      if (it && !emit(std::move(*it))) return;
    }
  });
  if (!r) return r;
  return w.Flush();
}

}  // namespace

bool isEmlxName(const std::string& base) { return util::HasSuffix(util::ASCIILower(base), ".emlx"); }

ErrorOr<void> Run(store::Store& st, int64_t run_id, const Library& lib, const std::string& source_id,
                  const std::set<std::string>& own, const ingest::Progress& progress, ingest::Result& result,
                  std::vector<tbdrop::StoreResult>& stores) {
  auto known = store::RawRefNames(st, source_id, kEmlxRef);
  if (!known) return Fail(known.error());
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(st);
  for (const Mailbox& m : lib.Mailboxes) {
    if (!m.Skipped.empty()) {
      stores.push_back(tbdrop::StoreResult{m.Folder, tbdrop::StoreResult::State::Excluded, 0, m.Skipped});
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
    if (auto r = runMailbox(st, run_id, lib, m, source_id, own, *known, result, progress); !r) return r;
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
  if (emlx) {
    auto frame = ParseEmlx(raw->Bytes);
    if (!frame) {
      note(result, base + ": " + frame.error().Message());
      ++result.Skipped;
      return {};
    }
    offset = frame->Offset;
    message = message.substr(frame->Offset, frame->Length);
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
  return w.Flush();
}

}  // namespace zc::applemail
