#include "tbdrop/run.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include "ingest/ahead.h"
#include "ingest/ingest.h"
#include "mbox/drop.h"
#include "mbox/scanner.h"
#include "store/insert_batch.h"
#include "tbdrop/listing.h"
#include "util/sha256.h"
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

// What tells whether a file changed: its size and modification time.
struct FileMark {
  bool Known = false;
  int64_t Size = 0;
  struct timespec MTime {};
};

FileMark markOf(const struct stat& st) {
  FileMark m;
  m.Known = true;
  m.Size = st.st_size;
#if defined(__APPLE__)
  m.MTime = st.st_mtimespec;
#else
  m.MTime = st.st_mtim;
#endif
  return m;
}

FileMark markOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return markOf(st);
}

// True when a file read between the marks `before` and `after` was read
// whole: nothing changed it meanwhile and nothing wrote to it within the
// quiet period. A time far in the future (a clock set wrong when the file
// was copied) says nothing about a writer.
bool settled(const FileMark& before, const FileMark& after) {
  if (!before.Known || !after.Known || before.Size != after.Size ||
      before.MTime.tv_sec != after.MTime.tv_sec || before.MTime.tv_nsec != after.MTime.tv_nsec) {
    return false;
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(after.MTime.tv_sec);
  return age >= quietSeconds() || age < -3600;
}

// Counts in `*left` the messages not stored because their file was still
// being written (at most the folder's last one); a read error that cut the
// folder short goes to `*unreadable`.
ErrorOr<void> runMboxStore(store::Store& st, int64_t run_id, const mbox::Drop& drop,
                           const std::string& source_id, const std::set<std::string>& own,
                           ingest::Result& result, const ingest::Progress& progress, const MailStore& ms,
                           int64_t* left, std::string* unreadable) {
  if (drop.Streams.empty()) return {};
  const FileMark before = markOf(ms.Path);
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
  hook.LastSettled = [&] { return settled(before, markOf(ms.Path)); };
  hook.Left = left;
  hook.ReadErr = unreadable;
  // The folder file is scanned and parsed on a second thread, ahead of the
  // writer, as a dropped mbox file is.
  return ingest::RunStream(st, run_id, drop, "", **opened, source_id, own, result, progress, hook);
}

// Counts in `*left` the message files not read because they were still
// being written; a "cur" or "new" that cannot be listed goes to
// `*unreadable`.
ErrorOr<void> runMaildirStore(store::Store& st, int64_t run_id, const std::string& source_id,
                              const std::set<std::string>& own, ingest::Result& result,
                              const ingest::Progress& progress, const MailStore& ms, int64_t* left,
                              std::string* unreadable) {
  ingest::Writer w(st, run_id, result, progress);
  auto r = ingest::WriteAhead(w, result, [&](const ingest::Emit& emit) {
    for (const char* sub : {"cur", "new"}) {
      const std::string dir = joinPath(ms.Path, sub);
      std::vector<Entry> entries;
      if (!listDir(dir, &entries)) {
        // One that vanished meanwhile holds nothing to miss.
        if (const int err = errno; err != ENOENT && unreadable->empty()) {
          *unreadable = ErrnoError("list " + dir, err).Message();
        }
        continue;
      }
      for (const Entry& e : entries) {
        if (e.is_dir) continue;
        const std::string path = joinPath(dir, e.name);
        std::optional<MessageFile> raw = readMessageFile(path);
        if (!raw || raw->Bytes.empty()) continue;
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
              raw->Whole ? ErrorOr<std::string>(util::Sha256Hex(raw->Bytes)) : mbox::HashFile(path);
          std::string raw_ref = (hash ? *hash : "unhashed") + "#maildir:" + util::ValidUTF8(e.name);
          it.Parsed = true;
          it.Msg = storedMessage(std::move(*p), source_id, own, ms, std::move(raw_ref));
        } else {
          it.Note = util::ValidUTF8(ms.Folder + "/" + e.name + ": " + p.error().Message());
        }
        // The hand-over may wait for the writer: the raw bytes are not
        // kept meanwhile.
        raw.reset();
        if (!emit(std::move(it))) return;
      }
    }
  });
  if (!r) return r;
  return w.Flush();
}

}  // namespace

std::optional<MessageFile> readMessageFile(const std::string& path, size_t cap) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<MessageFile> out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string buf;
    const size_t want = static_cast<size_t>(std::min<int64_t>(st.st_size, static_cast<int64_t>(cap)));
    buf.resize(want);
    size_t got = 0;
    bool failed = false;
    while (got < want) {
      const ssize_t n = ::read(fd, buf.data() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that shrank while it was read keeps what was there.
    buf.resize(got);
    if (!failed) {
      // One byte more tells a file read to its end from one that grew.
      char more = 0;
      ssize_t extra;
      do {
        extra = ::read(fd, &more, 1);
      } while (extra < 0 && errno == EINTR);
      struct stat after {};
      const bool same = fstat(fd, &after) == 0 && settled(markOf(st), markOf(after));
      out = MessageFile{std::move(buf), extra == 0, same};
    }
  }
  ::close(fd);
  return out;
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
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(st);
  for (const Profile& prof : profiles) {
    for (const MailStore& ms : prof.Stores) {
      if (!ms.Collected()) {
        out.push_back(StoreResult{ms.Folder, StoreResult::State::Excluded, 0, ms.Skipped});
        continue;
      }
      if (ms.Kind == "unreadable") {
        note(result, ms.Folder + ": cannot read: " + ms.Unreadable);
        out.push_back(StoreResult{ms.Folder, StoreResult::State::Unreadable, 0, ms.Unreadable});
        continue;
      }
      const int64_t before = result.New;
      int64_t left = 0;
      std::string unreadable;
      if (ms.Kind == "mbox") {
        // A folder file is mbox text whatever its name ends in: read as an
        // archive, a folder named "Backup.zip" would never be collected.
        auto drop = mbox::OpenMboxFile(ms.Path);
        if (!drop) {
          note(result, ms.Folder + ": " + drop.error().Message());
          out.push_back(StoreResult{ms.Folder, StoreResult::State::OpenFailed, 0, drop.error().Message()});
          continue;
        }
        if (auto r =
                runMboxStore(st, run_id, *drop, source_id, own, result, progress, ms, &left, &unreadable);
            !r)
          return Fail(r.error());
      } else if (ms.Kind == "maildir") {
        if (auto r = runMaildirStore(st, run_id, source_id, own, result, progress, ms, &left, &unreadable);
            !r)
          return Fail(r.error());
      }
      if (!unreadable.empty()) {
        // What could be read is kept; the folder is not taken for whole.
        note(result, ms.Folder + ": cannot read: " + unreadable);
        StoreResult cut{ms.Folder, StoreResult::State::Unreadable, result.New - before, unreadable};
        cut.ReadSome = true;
        out.push_back(std::move(cut));
        continue;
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
  }
  return out;
}

}  // namespace zc::tbdrop
