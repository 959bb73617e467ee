#include "ingest/ahead.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "util/interrupt.h"

namespace zc::ingest {
namespace {

// How far the parser may run ahead of the writer: the store is the slow
// side, so a short queue keeps both busy while memory stays bounded.
constexpr size_t kAheadItems = 256;
constexpr size_t kAheadBytes = 16 << 20;

struct Item {
  Prepared p;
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

}  // namespace

ErrorOr<void> WriteAhead(Writer& w, const std::function<void(const Emit&)>& produce) {
  Queue q;
  std::thread producer([&] {
    produce([&](Prepared p) {
      // A stream of messages that all fail to parse never reaches the
      // writer, so the reader itself stops when asked to.
      if (util::Interrupted()) return false;
      Item it;
      it.bytes = p.Parsed ? ApproxBytes(p.Msg) : p.Note.size();
      it.p = std::move(p);
      return q.Push(std::move(it));
    });
    q.Close();
  });

  ErrorOr<void> failed;
  Item it;
  while (q.Pop(&it)) {
    if (util::Interrupted()) {
      w.Rollback();
      failed = Err("interrupted");
      break;
    }
    if (!it.p.Parsed) {
      w.Skip(it.p.Note);
      continue;
    }
    if (!it.p.Note.empty()) w.Note(it.p.Note);
    if (auto r = w.Add(std::move(it.p.Msg)); !r) {
      failed = r;
      break;
    }
  }
  q.Stop();
  producer.join();
  // The producer may have stopped for the signal after its last hand-over.
  if (failed && util::Interrupted()) {
    w.Rollback();
    failed = Err("interrupted");
  }
  return failed;
}

}  // namespace zc::ingest
