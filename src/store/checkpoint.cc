#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/insert_batch.h"

namespace zc::store {
namespace {

// SQLite's own size of the write-ahead log, in pages, at which a commit
// copies the log back into the file.
constexpr int kCheckpointPages = 1000;

// Past this size the copying thread has fallen behind, and the committing
// connection copies the log back itself, so the log cannot grow without
// bound.
constexpr int kCatchUpPages = 2 * kCheckpointPages;

}  // namespace

struct BackgroundCheckpoint::Shared {
  Db db;  // the copying connection
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;  // guarded by mu
  bool stop = false;    // guarded by mu
  std::thread thread;
};

BackgroundCheckpoint::BackgroundCheckpoint(Store& store) : store_(&store) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(store.Path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return;
  // The copy reads the log's frames, not the page cache: a small one does.
  if (!Exec(db.get(), "PRAGMA cache_size = -256;")) return;
  shared_ = std::make_unique<Shared>();
  shared_->db = std::move(db);
  shared_->thread = std::thread([s = shared_.get()] {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      s->cv.wait(lock, [s] { return s->wanted || s->stop; });
      if (s->stop) return;
      s->wanted = false;
      lock.unlock();
      // Copies what is committed while the writer goes on; a log being
      // copied by the writer itself meanwhile makes this one give way.
      (void)sqlite3_wal_checkpoint_v2(s->db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  });
  sqlite3_wal_hook(store.DB.get(), &BackgroundCheckpoint::onCommit, shared_.get());
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  if (shared_ == nullptr) return;
  // SQLite's own copying on commit comes back first, so no commit goes
  // unhandled while the thread stops.
  sqlite3_wal_autocheckpoint(store_->DB.get(), kCheckpointPages);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
  shared_->thread.join();
}

int BackgroundCheckpoint::onCommit(void* arg, sqlite3* db, const char* name, int pages) {
  auto* s = static_cast<Shared*>(arg);
  if (pages >= kCatchUpPages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kCheckpointPages) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->wanted = true;
    }
    s->cv.notify_one();
  }
  return SQLITE_OK;
}

}  // namespace zc::store
