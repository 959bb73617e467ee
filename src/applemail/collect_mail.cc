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
#include "folders/message_file.h"
#include "folders/message_folder.h"
#include "ingest/ahead.h"
#include "ingest/ingest.h"
#include "mail/parse.h"
#include "store/insert_batch.h"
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
void note(ingest::Sink& sink, const std::string& text) { sink.Note(util::ValidUTF8(text)); }

// The part of a message file's raw reference that names it: the rest of
// the reference is its path below the library folder.
constexpr char kEmlxRef[] = "#emlx:";

// True for a base name ending in ".emlx" (so ".partial.emlx" too), any
// letter case.
bool isEmlxName(const std::string& base) { return util::HasSuffix(util::ASCIILower(base), ".emlx"); }

// The hook of mailbox `m`'s "Messages" folders (`m.MessageDirs` below the
// library, in order). Message files are those named ".emlx", less a
// "N.partial.emlx" whose full "N.emlx" is beside it; a file marked in the
// store as it is now is passed over. A file is done with (marked) when it
// is stored (with or without a note), left out as deleted by its own
// flags, or holds nothing; one that could not be read or parsed, or was
// left out only because the index says deleted, is looked at again by the
// next run. A file that cannot be read is a skipped message. Each row's
// provenance is "<SHA-256 of the file>" + "#emlx:" + its path below the
// library.
folders::MessageFolderHook mailboxHook(const ingest::Sink& sink, const Mailbox& m, EnvelopeIndex& index) {
  folders::MessageFolderHook hook;
  hook.Cap = kFileCap;
  hook.IsMessage = [](const std::string& name, const std::unordered_set<std::string>& names) {
    if (!isEmlxName(name)) return false;
    constexpr std::string_view kPartial = ".partial.emlx";
    return !(util::HasSuffix(util::ASCIILower(name), kPartial) &&
             names.count(name.substr(0, name.size() - kPartial.size()) + ".emlx") != 0);
  };
  hook.DropKnown = [&sink](const std::string& dir, std::vector<folders::ListedFile>& files) -> ErrorOr<void> {
    // Looked up a folder at a time: nothing per file of the whole library
    // is held.
    auto marks = store::MarksIn(sink.St(), sink.SourceID(), dir);
    if (!marks) return Fail(marks.error());
    std::unordered_map<std::string, store::Mark> marked;
    for (store::Mark& mk : *marks) {
      const std::string name = util::BaseName(mk.Path);
      marked.emplace(name, std::move(mk));
    }
    std::erase_if(files, [&](const folders::ListedFile& f) {
      auto mk = marked.find(f.Name);
      return mk != marked.end() && store::Unchanged(mk->second, f.Stamp);
    });
    return {};
  };
  auto noted = [&m](const folders::ListedFile& f, const std::string& why) {
    folders::FileOutcome out;
    ingest::Prepared it;
    it.Note = util::ValidUTF8(m.Folder + "/" + f.Name + ": " + why);
    out.Item = std::move(it);
    return out;
  };
  hook.ReadFailed = [noted](const folders::ListedFile& f, const Error& err) {
    return noted(f, "cannot read: " + err.Message());
  };
  hook.Read = [&sink, &m, &index, noted](const folders::ListedFile& f, const std::string& path,
                                         folders::MessageFile& raw) {
    folders::FileOutcome out;
    const std::string shown = m.Folder + "/" + f.Name;
    if (raw.Bytes.empty()) {
      out.Note = util::ValidUTF8(shown + ": empty file");
      out.Done = true;
      return out;
    }
    auto frame = ParseEmlx(raw.Bytes);
    if (!frame) return noted(f, frame.error().Message());
    if ((frame->Flags & kFlagDeleted) != 0) {
      out.Done = true;
      return out;
    }
    auto p = mail::Parse(std::string_view(raw.Bytes).substr(frame->Offset, frame->Length));
    if (!p) return noted(f, p.error().Message());
    // Mail's index may know of a deletion the file's flags do not show yet.
    if (index.Deleted(MessageNumber(f.Name), p->Subject)) return out;
    const std::string rel = util::JoinPath(m.MessageDirs[f.DirIndex], f.Name);
    std::string raw_ref = folders::FileHash(raw, path) + kEmlxRef + util::ValidUTF8(rel);
    ingest::Prepared it;
    it.Parsed = true;
    it.Msg = sink.Row(std::move(*p), m.IsSent, std::move(raw_ref));
    out.Item = std::move(it);
    if (!frame->Note.empty()) out.Note = util::ValidUTF8(shown + ": " + frame->Note);
    out.Done = true;
    return out;
  };
  return hook;
}

}  // namespace

ErrorOr<void> Run(ingest::Sink& sink, const Library& lib) {
  std::vector<ingest::FolderResult>& stores = sink.Folders();
  EnvelopeIndex index(lib.Root);
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(sink.St());
  for (const Mailbox& m : lib.Mailboxes) {
    if (!m.Skipped.empty()) {
      stores.push_back(ingest::FolderResult{m.Folder, ingest::FolderResult::State::Excluded, 0, m.Skipped});
      continue;
    }
    if (!m.Unreadable.empty() && m.MessageDirs.empty()) {
      note(sink, m.Folder + ": cannot read: " + m.Unreadable);
      stores.push_back(
          ingest::FolderResult{m.Folder, ingest::FolderResult::State::Unreadable, 0, m.Unreadable});
      continue;
    }
    // A mailbox removed since discovery (moved or deleted in Mail).
    const util::FileInfo info = util::InfoOf(m.Path);
    if (!info.IsDirectory()) {
      const std::string why = info.Exists() ? "not a folder" : std::strerror(info.Errno);
      note(sink, m.Folder + ": " + why);
      stores.push_back(ingest::FolderResult{m.Folder, ingest::FolderResult::State::OpenFailed, 0, why});
      continue;
    }
    ingest::FolderGuard folder(sink, m.Folder);
    util::SetInputName(m.Folder);
    std::vector<std::string> dirs;
    for (const std::string& rel_dir : m.MessageDirs) dirs.push_back(util::JoinPath(lib.Root, rel_dir));
    auto read = folders::ReadMessageFolders(sink, dirs, mailboxHook(sink, m, index));
    if (!read) return Fail(read.error());
    // What could be read is kept; the mailbox is not taken for whole.
    const std::string& unreadable = m.Unreadable.empty() ? read->Unreadable : m.Unreadable;
    folder.Done(read->Left, ingest::Pending::MessageFiles, unreadable);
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

ErrorOr<void> RunExports(ingest::Sink& sink, const std::vector<Export>& exports,
                         const std::string& shown_name) {
  std::vector<ingest::FolderResult>& stores = sink.Folders();
  bool any_bytes = false;
  for (const Export& ex : exports) {
    if (!ex.Drop) {
      note(sink, ex.Name + ": " + ex.OpenErr);
      stores.push_back(ingest::FolderResult{ex.Name, ingest::FolderResult::State::OpenFailed, 0, ex.OpenErr});
      continue;
    }
    if (util::InfoOf(ex.File).Size > 0) any_bytes = true;
    const ingest::FolderGuard folder(sink, ex.Name);
    if (auto r = ingest::Run(sink, *ex.Drop); !r) return r;
    stores.push_back(ingest::FolderResult{ex.Name, ingest::FolderResult::State::Collected, folder.New(), ""});
  }
  const ingest::Result& result = sink.Res();
  if (any_bytes && result.New + result.Dup + result.Skipped == 0) {
    note(sink, "no messages found in " + shown_name);
  }
  return {};
}

ErrorOr<void> RunMessageFile(ingest::Sink& sink, const std::string& path, const std::string& hash,
                             bool emlx) {
  ingest::Result& result = sink.Res();
  const std::string base = util::BaseName(path);
  ErrorOr<folders::MessageFile> raw = folders::ReadMessage(path, kFileCap, util::Links::Follow);
  if (!raw) {
    note(sink, base + ": cannot be read");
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
      note(sink, base + ": " + frame.error().Message());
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
    note(sink, base + ": " + p.error().Message());
    ++result.Skipped;
    return {};
  }
  ingest::Writer w(sink);
  std::string raw_ref = hash + "#" + std::to_string(offset);
  if (auto r = w.Add(sink.Row(std::move(*p), std::move(raw_ref))); !r) return r;
  if (!frame_note.empty()) note(sink, base + ": " + frame_note);
  return w.Flush();
}

}  // namespace zc::applemail
