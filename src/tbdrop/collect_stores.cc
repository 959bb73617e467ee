#include "tbdrop/collect_stores.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "folders/message_file.h"
#include "folders/message_folder.h"
#include "ingest/ahead.h"
#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "mbox/scanner.h"
#include "store/insert_batch.h"
#include "util/files.h"
#include "util/listing.h"
#include "util/meter.h"
#include "util/sha256.h"
#include "util/stream.h"
#include "util/text.h"

namespace zc::tbdrop {
namespace {

// Thunderbird marks a message deleted on the server in its folder file
// before it compacts the folder; the mark sits near the top of the headers.
constexpr size_t kExpungeWindow = 4096;
constexpr unsigned kExpungedBit = 0x0008;

const RE2& expungedPattern() {
  // Latin-1, so that stray bytes in the headers are matched like any other.
  static const RE2 re("(?mi)^X-Mozilla-Status:\\s*([0-9a-f]{1,4})", RE2::Latin1);
  return re;
}

// Notes end up in the run record, which holds valid UTF-8 only.
void note(ingest::Sink& sink, const std::string& text) { sink.Note(util::ValidUTF8(text)); }

// Marks: what lets a later run pass over a folder file that did not
// change, and read one that grew from where this run ended.

// Where a grown folder file may be read from: the mark's end when the
// file's first bytes up to it hash as they did then and a message begins
// there; else 0 (a compacted or rewritten folder is read whole).
int64_t resumeAt(const std::string& path, const store::Mark& mark, const std::string& prefix_hash,
                 int64_t size) {
  if (mark.EndOffset < 0 || prefix_hash.empty() || prefix_hash != mark.PrefixHash) return 0;
  if (mark.EndOffset == size) return mark.EndOffset;
  auto fd = util::OpenForReading(path);
  if (!fd) return 0;
  char head[mbox::kSeparator.size()];
  const ssize_t n = ::pread(fd->get(), head, sizeof head, static_cast<off_t>(mark.EndOffset));
  if (n != static_cast<ssize_t>(sizeof head) || std::string_view(head, sizeof head) != mbox::kSeparator)
    return 0;
  return mark.EndOffset;
}

// The mark of a folder file read to its end, or nothing when it must not
// be trusted: the file changed since `before` was taken (it is being
// written, or was replaced), or its collection noted anything or left a
// message for the next run (`clean` is false). The end offset is the
// file's end, which is where its last stored message ended.
std::optional<store::Mark> markAfterRead(const std::string& path,
                                         const std::optional<util::FileStamp>& before,
                                         const std::string& whole_hash, bool clean) {
  if (!clean || !before || util::StampOf(path) != before) return std::nullopt;
  return store::WholeFileMark(path, *before, whole_hash);
}

// The part of a maildir message file's name its raw reference keeps.
constexpr char kMaildirRef[] = "#maildir:";

// Reads the folder file's stream from byte `start` on; `last` runs with
// its last batch. Counts in `*left` the messages not stored because their
// file was still being written (at most the folder's last one); a read
// error that cut the folder short goes to `*unreadable`.
ErrorOr<void> runMboxStore(ingest::Sink& sink, const mbox::Drop& drop, const MailStore& ms, int64_t start,
                           ingest::Sink::Step last, int64_t* left, std::string* unreadable) {
  if (drop.Streams.empty()) return {};
  const std::optional<util::FileStamp> before = util::StampOf(ms.Path);
  auto opened = drop.Streams.front().Open();
  if (!opened) {
    note(sink, ms.Folder + ": " + opened.error().Message());
    return {};
  }
  ingest::StreamHook hook;
  hook.Keep = notExpunged;
  hook.ParseNote = ms.Folder;
  // A folder file that could not be read to its end: what was read is
  // kept, and the run must not pass for complete.
  hook.ReadNote = ms.Folder;
  hook.SentClass = ms.IsSent;
  // Notes end up in the run record, which holds valid UTF-8 only.
  hook.ValidNotes = true;
  // Thunderbird may be appending to the folder right now: a cut copy of its
  // last message stored now would turn the whole message into a duplicate
  // of it for every later run.
  hook.LastSettled = [&] { return folders::Settled(before, util::StampOf(ms.Path)); };
  hook.Left = left;
  hook.ReadErr = unreadable;
  hook.Start = start;
  hook.Last = std::move(last);
  // The folder file is scanned and parsed on a second thread, ahead of the
  // writer, as a dropped mbox file is.
  return ingest::RunStream(sink, drop, "", **opened, hook);
}

// The hook of a maildir folder's message files: files whose name is in
// `known` were collected before and are neither read nor hashed again; a
// file that cannot be read makes the folder unreadable.
folders::MessageFolderHook maildirHook(const ingest::Sink& sink, const MailStore& ms,
                                       const std::unordered_set<std::string>& known) {
  folders::MessageFolderHook hook;
  hook.Cap = mbox::kMessageCap;
  hook.DropKnown = [&known](const std::string&, std::vector<folders::ListedFile>& files) -> ErrorOr<void> {
    std::erase_if(files,
                  [&](const folders::ListedFile& f) { return known.count(util::ValidUTF8(f.Name)) != 0; });
    return {};
  };
  hook.Read = [&sink, &ms](const folders::ListedFile& f, const std::string& path, folders::MessageFile& raw) {
    folders::FileOutcome out;
    if (raw.Bytes.empty() || !notExpunged(raw.Bytes)) return out;
    auto p = mail::Parse(raw.Bytes);
    ingest::Prepared it;
    if (p) {
      std::string raw_ref = folders::FileHash(raw, path) + kMaildirRef + util::ValidUTF8(f.Name);
      it.Parsed = true;
      it.Msg = sink.Row(std::move(*p), ms.IsSent, std::move(raw_ref));
    } else {
      it.Note = util::ValidUTF8(ms.Folder + "/" + f.Name + ": " + p.error().Message());
    }
    out.Item = std::move(it);
    return out;
  };
  // A message file this user may not read (wrong owner after a restore) is
  // not in: the folder must not pass for whole.
  hook.ReadFailed = [](const folders::ListedFile&, const Error& err) {
    folders::FileOutcome out;
    out.Unreadable = err.Message();
    return out;
  };
  return hook;
}

// The folders of a maildir whose listing tells whether a file was added,
// removed or renamed: their own modification time changes.
constexpr const char* kMaildirLists[] = {"cur", "new"};

// A folder changed this recently may change again within the same tick of
// a coarse file-system clock without its time moving: it is not marked.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t nowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Collects one maildir folder: passed over when the marks of its "cur" and
// "new" say neither changed; else its files not yet stored are read, and
// the marks are written with the last batch when it was read cleanly and
// the folders did not change meanwhile.
ErrorOr<void> collectMaildir(ingest::Sink& sink, const MailStore& ms,
                             std::optional<std::unordered_set<std::string>>& known) {
  store::Store& st = sink.St();
  const std::string& source_id = sink.SourceID();
  std::vector<std::pair<std::string, std::optional<util::FileStamp>>> lists;
  bool same = true;
  bool any_mark = false;
  for (const char* sub : kMaildirLists) {
    const std::string dir = util::JoinPath(ms.Path, sub);
    std::optional<util::FileStamp> stamp = util::StampOf(dir);
    auto mark = store::ReadMark(st, source_id, dir);
    if (!mark) return Fail(mark.error());
    any_mark = any_mark || mark->has_value();
    if (mark->has_value() != stamp.has_value() || (stamp && !store::Unchanged(**mark, *stamp))) same = false;
    lists.emplace_back(dir, stamp);
  }
  if (same && any_mark) {
    sink.Folders().push_back(ingest::FolderResult{ms.Folder, ingest::FolderResult::State::Collected, 0, ""});
    return {};
  }
  // A run that does not end well must leave no mark to trust.
  for (const auto& [dir, stamp] : lists) {
    if (auto r = store::ForgetMark(st, source_id, dir); !r) return Fail(r.error());
  }
  if (!known) {
    auto names = store::RawRefNames(st, source_id, kMaildirRef);
    if (!names) return Fail(names.error());
    known = std::move(*names);
  }
  ingest::FolderGuard folder(sink, ms.Folder);
  const int64_t listed_at = nowNs();
  // A message file still being written or a part that could not be listed
  // is not in yet: the folder gets no mark, so the next run looks again.
  auto last = [&](const folders::FoldersRead& read, store::Tx& tx) -> ErrorOr<void> {
    if (!folder.Clean() || read.Left != 0 || !read.Unreadable.empty()) return {};
    for (const auto& [dir, stamp] : lists) {
      if (util::StampOf(dir) != stamp) return {};
      if (stamp && listed_at - stamp->MtimeNs < kSettledNs) return {};
    }
    for (const auto& [dir, stamp] : lists) {
      if (!stamp) continue;
      if (auto r = store::WriteMark(tx, source_id, store::StampMark(dir, *stamp)); !r) return r;
    }
    return {};
  };
  std::vector<std::string> dirs;
  for (const char* sub : kMaildirLists) dirs.push_back(util::JoinPath(ms.Path, sub));
  auto read = folders::ReadMessageFolders(sink, dirs, maildirHook(sink, ms, *known), last);
  if (!read) return Fail(read.error());
  folder.Done(read->Left, ingest::Pending::MessageFiles, read->Unreadable);
  return {};
}

// Collects one mbox folder file: passed over when its mark says it did not
// change, read from the mark's end when it only grew, else read whole; a
// mark is written with its last batch when it was read cleanly. Appends
// its result to `out`.
ErrorOr<void> collectMbox(ingest::Sink& sink, const MailStore& ms) {
  store::Store& st = sink.St();
  const std::string& source_id = sink.SourceID();
  const std::optional<util::FileStamp> stamp = util::StampOf(ms.Path);
  auto mark = store::ReadMark(st, source_id, ms.Path);
  if (!mark) return Fail(mark.error());
  if (*mark && stamp && store::Unchanged(**mark, *stamp)) {
    sink.Folders().push_back(ingest::FolderResult{ms.Folder, ingest::FolderResult::State::Collected, 0, ""});
    return {};
  }
  // A run that does not end well must leave no mark to trust.
  if (*mark) {
    if (auto r = store::ForgetMark(st, source_id, ms.Path); !r) return Fail(r.error());
  }
  // A file that shrank is read whole; one that grew is hashed whole as
  // always, and its first bytes up to the mark's end in the same pass.
  const bool grew = *mark && stamp && (*mark)->EndOffset >= 0 && stamp->Size >= (*mark)->Size;
  std::string prefix_hash;
  // A folder file is mbox text whatever its name ends in: read as an
  // archive, a folder named "Backup.zip" would never be collected.
  auto hash = util::HashFile(ms.Path, grew ? (*mark)->EndOffset : -1, &prefix_hash);
  if (!hash) {
    note(sink, ms.Folder + ": " + hash.error().Message());
    sink.Folders().push_back(
        ingest::FolderResult{ms.Folder, ingest::FolderResult::State::OpenFailed, 0, hash.error().Message()});
    return {};
  }
  const int64_t start = grew ? resumeAt(ms.Path, **mark, prefix_hash, stamp->Size) : 0;
  mbox::Drop drop;
  drop.Path = ms.Path;
  drop.ContainerHash = *hash;
  drop.Streams.push_back(
      mbox::Stream{"", [path = ms.Path, start]() { return util::OpenFileSource(path, start); }});

  ingest::FolderGuard folder(sink, ms.Folder);
  int64_t left = 0;
  std::string unreadable;
  // The last message held back as unfinished is noted only once the
  // stream is through, after this runs: it is checked here itself.
  auto last = [&](store::Tx& tx) -> ErrorOr<void> {
    const bool clean = folder.Clean() && left == 0 && unreadable.empty();
    const std::optional<store::Mark> m = markAfterRead(ms.Path, stamp, *hash, clean);
    if (!m) return {};
    return store::WriteMark(tx, source_id, *m);
  };
  if (auto r = runMboxStore(sink, drop, ms, start, last, &left, &unreadable); !r) return Fail(r.error());
  folder.Done(left, ingest::Pending::LastOfFile, unreadable);
  return {};
}

}  // namespace

bool notExpunged(std::string_view raw) {
  // Only the message's own header block counts: a body that quotes the
  // header (a forwarded message, a bug report) says nothing of this one.
  std::string_view head = raw.substr(0, kExpungeWindow);
  if (head.starts_with("\n") || head.starts_with("\r\n")) return true;
  for (const std::string_view blank : {"\n\n", "\n\r\n"}) {
    if (const size_t at = head.find(blank); at != std::string_view::npos) head = head.substr(0, at + 1);
  }
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), expungedPattern(), &digits)) return true;
  unsigned value = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [end, ec] = std::from_chars(first, last, value, 16);
  if (ec != std::errc() || end != last) return true;
  return (value & kExpungedBit) == 0;
}

ErrorOr<void> Run(ingest::Sink& sink, const std::vector<Profile>& profiles) {
  std::vector<ingest::FolderResult>& out = sink.Folders();
  // Read once, when the run meets its first maildir folder.
  std::optional<std::unordered_set<std::string>> maildir_known;
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(sink.St());
  for (const Profile& prof : profiles) {
    // Each store adds one result, in the order the stores are read.
    const std::vector<size_t> order = CollectionOrder(prof.Stores);
    const size_t first = out.size();
    for (const size_t i : order) {
      const MailStore& ms = prof.Stores[i];
      if (!ms.Collected()) {
        out.push_back(ingest::FolderResult{ms.Folder, ingest::FolderResult::State::Excluded, 0, ms.Skipped});
      } else if (ms.Kind == StoreKind::Unreadable) {
        note(sink, ms.Folder + ": cannot read: " + ms.Unreadable);
        out.push_back(
            ingest::FolderResult{ms.Folder, ingest::FolderResult::State::Unreadable, 0, ms.Unreadable});
      } else if (ms.Kind == StoreKind::Mbox) {
        util::SetInputName(ms.Folder);
        if (auto r = collectMbox(sink, ms); !r) return Fail(r.error());
      } else if (ms.Kind == StoreKind::Maildir) {
        util::SetInputName(ms.Folder);
        if (auto r = collectMaildir(sink, ms, maildir_known); !r) return Fail(r.error());
      } else {
        out.push_back(ingest::FolderResult{ms.Folder, ingest::FolderResult::State::Collected, 0, ""});
      }
    }
    // The results in the stores' order, whatever order they were read in.
    std::vector<ingest::FolderResult> read(
        std::make_move_iterator(out.begin() + static_cast<ptrdiff_t>(first)),
        std::make_move_iterator(out.end()));
    for (size_t k = 0; k < order.size(); ++k) out[first + order[k]] = std::move(read[k]);
  }
  return {};
}

std::vector<size_t> CollectionOrder(const std::vector<MailStore>& stores) {
  // An account's folders are the stores whose folder text begins with the
  // same first level (its server folder, or Local Folders).
  auto account = [&](size_t i) {
    const std::string_view f = stores[i].Folder;
    return f.substr(0, f.find('/'));
  };
  std::vector<size_t> order;
  order.reserve(stores.size());
  size_t begin = 0;
  while (begin < stores.size()) {
    size_t end = begin + 1;
    while (end < stores.size() && account(end) == account(begin)) ++end;
    // A copy of a sent message in another folder (Gmail's All Mail) is a
    // duplicate once the sent folder's copy is in, which is the user's.
    for (size_t i = begin; i < end; ++i) {
      if (stores[i].IsSent) order.push_back(i);
    }
    for (size_t i = begin; i < end; ++i) {
      if (!stores[i].IsSent) order.push_back(i);
    }
    begin = end;
  }
  return order;
}

}  // namespace zc::tbdrop
