#include "tbdrop/run.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

// One maildir message file as read: its bytes, and whether they are the
// whole file.
struct MessageFile {
  std::string Bytes;
  bool Whole = false;
};

// Reads one maildir message file, at most the bytes the mbox route keeps of
// one message. Nothing when it is not a regular file or cannot be read: a
// pipe left in a maildir must not stall the run.
std::optional<MessageFile> readMessageFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::optional<MessageFile> out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string buf;
    const size_t want = static_cast<size_t>(std::min<int64_t>(st.st_size, mbox::kMessageCap));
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
      out = MessageFile{std::move(buf), extra == 0};
    }
  }
  ::close(fd);
  return out;
}

ErrorOr<void> runMboxStore(store::Store& st, int64_t run_id, const mbox::Drop& drop,
                           const std::string& source_id, const std::set<std::string>& own,
                           ingest::Result& result, const ingest::Progress& progress, const MailStore& ms) {
  if (drop.Streams.empty()) return {};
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
  // The folder file is scanned and parsed on a second thread, ahead of the
  // writer, as a dropped mbox file is.
  return ingest::RunStream(st, run_id, drop, "", **opened, source_id, own, result, progress, hook);
}

ErrorOr<void> runMaildirStore(store::Store& st, int64_t run_id, const std::string& source_id,
                              const std::set<std::string>& own, ingest::Result& result,
                              const ingest::Progress& progress, const MailStore& ms) {
  ingest::Writer w(st, run_id, result, progress);
  auto r = ingest::WriteAhead(w, result, [&](const ingest::Emit& emit) {
    for (const char* sub : {"cur", "new"}) {
      const std::string dir = joinPath(ms.Path, sub);
      std::vector<Entry> entries;
      if (!listDir(dir, &entries)) continue;
      for (const Entry& e : entries) {
        if (e.is_dir) continue;
        const std::string path = joinPath(dir, e.name);
        std::optional<MessageFile> raw = readMessageFile(path);
        if (!raw || raw->Bytes.empty() || !notExpunged(raw->Bytes)) continue;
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

bool notExpunged(std::string_view raw) {
  const std::string_view head = raw.substr(0, kExpungeWindow);
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(head.data(), head.size()), expungedPattern(), &digits)) return true;
  unsigned value = 0;
  const char* first = digits.data();
  const char* last = first + digits.size();
  auto [end, ec] = std::from_chars(first, last, value, 16);
  if (ec != std::errc() || end != last) return true;
  return (value & kExpungedBit) == 0;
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
      const int64_t before = result.New;
      if (ms.Kind == "mbox") {
        // A folder file is mbox text whatever its name ends in: read as an
        // archive, a folder named "Backup.zip" would never be collected.
        auto drop = mbox::OpenMboxFile(ms.Path);
        if (!drop) {
          note(result, ms.Folder + ": " + drop.error().Message());
          out.push_back(StoreResult{ms.Folder, StoreResult::State::OpenFailed, 0, drop.error().Message()});
          continue;
        }
        if (auto r = runMboxStore(st, run_id, *drop, source_id, own, result, progress, ms); !r)
          return Fail(r.error());
      } else if (ms.Kind == "maildir") {
        if (auto r = runMaildirStore(st, run_id, source_id, own, result, progress, ms); !r)
          return Fail(r.error());
      }
      out.push_back(StoreResult{ms.Folder, StoreResult::State::Collected, result.New - before, ""});
    }
  }
  return out;
}

}  // namespace zc::tbdrop
