#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "ingest/ingest.h"
#include "mail/parse.h"
#include "mbox/scanner.h"

namespace zc::ingest {
namespace {

// How far the parser may run ahead of the writer: the store is the slow
// side, so a short queue keeps both busy while memory stays bounded.
constexpr size_t kAheadItems = 256;
constexpr size_t kAheadBytes = 16 << 20;

// One scanned message, parsed and ready for the writer, or a note about
// one that could not be parsed.
struct Item {
  bool parsed = false;
  store::Message msg;
  std::string note;
  size_t bytes = 0;
};

// A bounded hand-over from the parsing thread to the writing one.
class Queue {
 public:
  // False when the consumer has stopped listening.
  bool Push(Item it) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return stopped_ || items_.empty() || (items_.size() < kAheadItems && bytes_ < kAheadBytes);
    });
    if (stopped_) return false;
    bytes_ += it.bytes;
    items_.push_back(std::move(it));
    not_empty_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_one();
  }
  // False once the queue is closed and empty.
  bool Pop(Item* out) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    bytes_ -= out->bytes;
    not_full_.notify_one();
    return true;
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    not_full_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

Item parseOne(const mbox::Scanned& s, const mbox::Drop& drop, const std::string& name,
              const std::string& source_id, const std::set<std::string>& own) {
  Item it;
  auto p = mail::Parse(s.Bytes, s.EnvelopeDate);
  if (!p) {
    it.note = "parse at offset " + std::to_string(s.Offset) + ": " + p.error().Message();
    it.bytes = it.note.size();
    return it;
  }
  it.parsed = true;
  std::string direction = Direction(p->From, own);
  it.msg = ToMessage(std::move(*p), source_id, direction, drop.RawRef(name, s.Offset));
  it.bytes = ApproxBytes(it.msg);
  return it;
}

}  // namespace

ErrorOr<void> runStream(store::Store& st, const mbox::Drop& drop, const std::string& name,
                        mbox::ByteSource& stream, const std::string& source_id,
                        const std::set<std::string>& own, Result& result, const Progress& progress) {
  Writer w = NewWriter(st, result, progress);
  Queue q;
  std::optional<Error> read_err;

  // Scanning and parsing run on a second thread, ahead of the writer; the
  // writer takes the results in stream order, so rows, counts and notes
  // are what a single thread would give.
  std::thread parser([&] {
    mbox::Scanner sc = mbox::NewScanner(stream);
    mbox::Scanned s;
    while (sc.Next(&s)) {
      // Two envelope lines in a row: nothing to store, nothing to count.
      if (s.Bytes.empty()) continue;
      if (!q.Push(parseOne(s, drop, name, source_id, own))) break;
    }
    read_err = sc.ReadErr();
    q.Close();
  });

  ErrorOr<void> failed;
  Item it;
  while (q.Pop(&it)) {
    if (!it.parsed) {
      ++result.Skipped;
      result.Note(it.note);
      continue;
    }
    if (auto r = w.Add(std::move(it.msg)); !r) {
      failed = r;
      break;
    }
  }
  q.Stop();
  parser.join();
  if (!failed) return failed;

  // A damaged entry (checksum mismatch, cut data) or a failing disk: what
  // was read is kept, and the run must not pass for complete.
  if (read_err) {
    result.Note(name.empty() ? read_err->Message() : "read " + name + ": " + read_err->Message());
  }
  return w.Flush();
}

ErrorOr<void> Run(store::Store& st, const mbox::Drop& drop, const std::string& source_id,
                  const std::set<std::string>& own, const Progress& progress, Result& result) {
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(st);
  for (const mbox::Stream& s : drop.Streams) {
    auto opened = s.Open();
    if (!opened) {
      result.Note("open " + s.Name + ": " + opened.error().Message());
      continue;
    }
    auto r = runStream(st, drop, s.Name, **opened, source_id, own, result, progress);
    opened->reset();
    if (!r) return r;
  }
  // Damage found when the archive was listed; inside a stream its read
  // note came first, past the last one this is the only trace of it.
  if (!drop.Note.empty()) result.Note(drop.Note);
  return {};
}

}  // namespace zc::ingest
