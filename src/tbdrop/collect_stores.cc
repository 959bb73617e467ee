#include "tbdrop/collect_stores.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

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
void note(ingest::Result& result, const std::string& text) { result.Note(util::ValidUTF8(text)); }

// Thunderbird writes a message into a folder in pieces while it syncs, so a
// file touched this recently may end inside a message.
constexpr int64_t kQuietSeconds = 10;

// The quiet period; the test suites shorten it through the environment
// variable ZELVAR_TEST_QUIET_SECONDS, which exists for them alone.
int64_t quietSeconds() {
  const char* v = std::getenv("ZELVAR_TEST_QUIET_SECONDS");
  if (v == nullptr || *v == '\0') return kQuietSeconds;
  int64_t n = 0;
  const char* end = v + std::char_traits<char>::length(v);
  auto [stop, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || stop != end || n < 0) return kQuietSeconds;
  return n;
}

// True when a file read between the stamps `before` and `after` was read
// whole: nothing changed or replaced it meanwhile and nothing wrote to it
// within the quiet period. A time far in the future (a clock set wrong
// when the file was copied) says nothing about a writer.
bool settled(const std::optional<util::FileStamp>& before, const std::optional<util::FileStamp>& after) {
  if (!before || !after || *before != *after) return false;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = static_cast<int64_t>(now.tv_sec) - after->MtimeNs / 1'000'000'000;
  return age >= quietSeconds() || age < -3600;
}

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
ErrorOr<void> runMboxStore(store::Store& st, int64_t run_id, const mbox::Drop& drop,
                           const std::string& source_id, const std::set<std::string>& own,
                           ingest::Result& result, const ingest::Progress& progress, const MailStore& ms,
                           int64_t start, std::function<ErrorOr<void>(store::Tx&)> last, int64_t* left,
                           std::string* unreadable) {
  if (drop.Streams.empty()) return {};
  const std::optional<util::FileStamp> before = util::StampOf(ms.Path);
  auto opened = drop.Streams.front().Open();
  if (!opened) {
    note(result, ms.Folder + ": " + opened.error().Message());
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
  hook.LastSettled = [&] { return settled(before, util::StampOf(ms.Path)); };
  hook.Left = left;
  hook.ReadErr = unreadable;
  hook.Start = start;
  hook.Last = std::move(last);
  // The folder file is scanned and parsed on a second thread, ahead of the
  // writer, as a dropped mbox file is.
  return ingest::RunStream(st, run_id, drop, "", **opened, source_id, own, result, progress, hook);
}

// Message files whose name is in `known` were collected before and are
// neither read nor hashed again; `last` runs with the last batch. Counts in
// `*left` the message files not read because they were still being
// written; a "cur" or "new" that cannot be listed goes to `*unreadable`.
ErrorOr<void> runMaildirStore(store::Store& st, int64_t run_id, const std::string& source_id,
                              const std::set<std::string>& own, ingest::Result& result,
                              const ingest::Progress& progress, const MailStore& ms,
                              const std::unordered_set<std::string>& known,
                              const std::function<ErrorOr<void>(store::Tx&)>& last, int64_t* left,
                              std::string* unreadable) {
  ingest::Writer w(st, run_id, result, progress);
  auto r = ingest::WriteAhead(w, [&](const ingest::Emit& emit) {
    for (const char* sub : {"cur", "new"}) {
      const std::string dir = util::JoinPath(ms.Path, sub);
      const std::optional<std::vector<util::Entry>> entries = util::ListDir(dir);
      if (!entries) {
        // One that vanished meanwhile holds nothing to miss.
        if (const int err = errno; err != ENOENT && unreadable->empty()) {
          *unreadable = ErrnoError("list " + dir, err).Message();
        }
        continue;
      }
      for (const util::Entry& e : *entries) {
        if (e.is_dir) continue;
        const std::string ref_name = util::ValidUTF8(e.name);
        if (known.count(ref_name) != 0) continue;
        const std::string path = util::JoinPath(dir, e.name);
        // A link among the messages is not followed: it could lead anywhere
        // on the disk.
        ErrorOr<MessageFile> raw = ReadMessage(path, mbox::kMessageCap, /*no_follow=*/true);
        if (!raw) {
          // A message file this user may not read (wrong owner after a
          // restore) is not in: the folder must not pass for whole.
          if (!NotAMessageFile(raw.error()) && unreadable->empty()) *unreadable = raw.error().Message();
          continue;
        }
        if (raw->Bytes.empty()) continue;
        if (!raw->Settled) {
          ++*left;
          continue;
        }
        if (!notExpunged(raw->Bytes)) continue;
        auto p = mail::Parse(raw->Bytes);
        ingest::Prepared it;
        if (p) {
          // The file's content hash: from the bytes in hand when they are
          // the whole file, else read again from the file.
          ErrorOr<std::string> hash =
              raw->Whole ? ErrorOr<std::string>(util::Sha256Hex(raw->Bytes)) : util::HashFile(path);
          std::string raw_ref = (hash ? *hash : "unhashed") + kMaildirRef + ref_name;
          it.Parsed = true;
          it.Msg = storedMessage(std::move(*p), source_id, own, ms, std::move(raw_ref));
        } else {
          it.Note = util::ValidUTF8(ms.Folder + "/" + e.name + ": " + p.error().Message());
        }
        // The hand-over may wait for the writer: the raw bytes are not
        // kept meanwhile.
        std::string().swap(raw->Bytes);
        if (!emit(std::move(it))) return;
      }
    }
  });
  if (!r) return r;
  return w.Flush(last);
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

// The result of one store read by this run (`before` is result.New when
// it began): a read error or an unlistable part makes it unreadable with
// what was read kept, and messages left because they were still being
// written are noted.
void storeDone(ingest::Result& result, const MailStore& ms, int64_t before, int64_t left,
               const std::string& unreadable, std::vector<StoreResult>& out) {
  if (!unreadable.empty()) {
    // What could be read is kept; the folder is not taken for whole.
    note(result, ms.Folder + ": cannot read: " + unreadable);
    StoreResult cut{ms.Folder, StoreResult::State::Unreadable, result.New - before, unreadable};
    cut.ReadSome = true;
    out.push_back(std::move(cut));
    return;
  }
  StoreResult done{ms.Folder, StoreResult::State::Collected, result.New - before, ""};
  if (left > 0) {
    // Not all of the folder is in: the run says so, and the next one
    // picks the rest up.
    done.Left = left;
    done.LeftLastOfFile = ms.Kind == "mbox";
    note(result, ms.Folder + ": " + LeftText(left, done.LeftLastOfFile));
  }
  out.push_back(std::move(done));
}

// Collects one maildir folder: passed over when the marks of its "cur" and
// "new" say neither changed; else its files not yet stored are read, and
// the marks are written with the last batch when it was read cleanly and
// the folders did not change meanwhile.
ErrorOr<void> collectMaildir(store::Store& st, int64_t run_id, const std::string& source_id,
                             const std::set<std::string>& own, const ingest::Progress& progress,
                             ingest::Result& result, const MailStore& ms,
                             std::optional<std::unordered_set<std::string>>& known,
                             std::vector<StoreResult>& out) {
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
    out.push_back(StoreResult{ms.Folder, StoreResult::State::Collected, 0, ""});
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
  const int64_t before = result.New;
  const int64_t notes = result.Notes;
  const int64_t skipped = result.Skipped;
  const int64_t listed_at = nowNs();
  int64_t left = 0;
  std::string unreadable;
  // A message file still being written or a part that could not be listed
  // is not in yet: the folder gets no mark, so the next run looks again.
  auto last = [&](store::Tx& tx) -> ErrorOr<void> {
    if (result.Notes != notes || result.Skipped != skipped || left != 0 || !unreadable.empty()) return {};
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
  if (auto r =
          runMaildirStore(st, run_id, source_id, own, result, progress, ms, *known, last, &left, &unreadable);
      !r)
    return Fail(r.error());
  storeDone(result, ms, before, left, unreadable, out);
  return {};
}

// Collects one mbox folder file: passed over when its mark says it did not
// change, read from the mark's end when it only grew, else read whole; a
// mark is written with its last batch when it was read cleanly. Appends
// its result to `out`.
ErrorOr<void> collectMbox(store::Store& st, int64_t run_id, const std::string& source_id,
                          const std::set<std::string>& own, const ingest::Progress& progress,
                          ingest::Result& result, const MailStore& ms, std::vector<StoreResult>& out) {
  const std::optional<util::FileStamp> stamp = util::StampOf(ms.Path);
  auto mark = store::ReadMark(st, source_id, ms.Path);
  if (!mark) return Fail(mark.error());
  if (*mark && stamp && store::Unchanged(**mark, *stamp)) {
    out.push_back(StoreResult{ms.Folder, StoreResult::State::Collected, 0, ""});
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
    note(result, ms.Folder + ": " + hash.error().Message());
    out.push_back(StoreResult{ms.Folder, StoreResult::State::OpenFailed, 0, hash.error().Message()});
    return {};
  }
  const int64_t start = grew ? resumeAt(ms.Path, **mark, prefix_hash, stamp->Size) : 0;
  mbox::Drop drop;
  drop.Path = ms.Path;
  drop.ContainerHash = *hash;
  drop.Streams.push_back(
      mbox::Stream{"", [path = ms.Path, start]() { return util::OpenFileSource(path, start); }});

  const int64_t before = result.New;
  const int64_t notes = result.Notes;
  const int64_t skipped = result.Skipped;
  int64_t left = 0;
  std::string unreadable;
  // The last message held back as unfinished is noted only once the
  // stream is through, after this runs: it is checked here itself.
  auto last = [&](store::Tx& tx) -> ErrorOr<void> {
    const bool clean = result.Notes == notes && result.Skipped == skipped && left == 0 && unreadable.empty();
    const std::optional<store::Mark> m = markAfterRead(ms.Path, stamp, *hash, clean);
    if (!m) return {};
    return store::WriteMark(tx, source_id, *m);
  };
  if (auto r = runMboxStore(st, run_id, drop, source_id, own, result, progress, ms, start, last, &left,
                            &unreadable);
      !r)
    return Fail(r.error());
  storeDone(result, ms, before, left, unreadable, out);
  return {};
}

}  // namespace

ErrorOr<MessageFile> ReadMessage(const std::string& path, size_t cap, bool no_follow) {
  auto fd = util::OpenRegularAt(AT_FDCWD, path, no_follow ? util::Links::NoFollow : util::Links::Follow);
  if (!fd) return Fail(fd.error());
  const std::optional<util::FileStamp> before = util::StampOfOpen(fd->get());
  if (!before) return Fail(ErrnoError("stat " + path, errno));
  std::string buf(static_cast<size_t>(std::min<int64_t>(before->Size, static_cast<int64_t>(cap))), '\0');
  auto got = util::ReadFull(*fd, buf.data(), buf.size(), path);
  if (!got) return Fail(got.error());
  // A file that shrank while it was read keeps what was there.
  buf.resize(*got);
  // One byte more tells a file read to its end from one that grew.
  char more = 0;
  auto extra = util::ReadSome(*fd, &more, 1, path);
  const bool same = settled(before, util::StampOfOpen(fd->get()));
  return MessageFile{std::move(buf), extra && *extra == 0, same};
}

std::optional<MessageFile> readMessageFile(const std::string& path, size_t cap) {
  auto got = ReadMessage(path, cap, false);
  if (!got) return std::nullopt;
  return std::move(*got);
}

bool NotAMessageFile(const Error& err) {
  // Gone since the listing, a link (refused, not followed), a pipe, a
  // device or a socket: nothing a mail program wrote as a message.
  for (const std::errc code : {std::errc::no_such_file_or_directory, std::errc::too_many_symbolic_link_levels,
                               std::errc::invalid_argument, std::errc::no_such_device_or_address}) {
    if (Is(err, code)) return true;
  }
  return false;
}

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

// The words of a report line and a note about messages left for a later
// run because their file was still being written.
std::string LeftText(int64_t left, bool last_of_file) {
  if (last_of_file) return "last message left for the next run (the folder is still being written)";
  return std::to_string(left) + (left == 1 ? " message" : " messages") +
         " left for the next run (still being written)";
}

store::Message storedMessage(mail::Parsed p, const std::string& source_id, const std::set<std::string>& own,
                             const MailStore& ms, std::string raw_ref) {
  const std::string direction = ingest::Direction(p.From, own, ms.IsSent);
  return ingest::ToMessage(std::move(p), source_id, direction, std::move(raw_ref));
}

ErrorOr<std::vector<StoreResult>> Run(store::Store& st, int64_t run_id, const std::vector<Profile>& profiles,
                                      const std::string& source_id, const std::set<std::string>& own,
                                      const ingest::Progress& progress, ingest::Result& result) {
  std::vector<StoreResult> out;
  // Read once, when the run meets its first maildir folder.
  std::optional<std::unordered_set<std::string>> maildir_known;
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(st);
  for (const Profile& prof : profiles) {
    // The results in the stores' order, whatever order they are read in.
    std::vector<StoreResult> done(prof.Stores.size());
    for (const size_t i : CollectionOrder(prof.Stores)) {
      const MailStore& ms = prof.Stores[i];
      std::vector<StoreResult> one;
      if (!ms.Collected()) {
        one.push_back(StoreResult{ms.Folder, StoreResult::State::Excluded, 0, ms.Skipped});
      } else if (ms.Kind == "unreadable") {
        note(result, ms.Folder + ": cannot read: " + ms.Unreadable);
        one.push_back(StoreResult{ms.Folder, StoreResult::State::Unreadable, 0, ms.Unreadable});
      } else if (ms.Kind == "mbox") {
        util::SetInputName(ms.Folder);
        if (auto r = collectMbox(st, run_id, source_id, own, progress, result, ms, one); !r)
          return Fail(r.error());
      } else if (ms.Kind == "maildir") {
        util::SetInputName(ms.Folder);
        if (auto r = collectMaildir(st, run_id, source_id, own, progress, result, ms, maildir_known, one); !r)
          return Fail(r.error());
      } else {
        one.push_back(StoreResult{ms.Folder, StoreResult::State::Collected, 0, ""});
      }
      if (!one.empty()) done[i] = std::move(one.front());
    }
    for (StoreResult& r : done) out.push_back(std::move(r));
  }
  return out;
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
