#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/parse.h"
#include "store/insert_batch.h"
#include "store/store.h"
#include "util/error.h"

// What every message route shares: the counts of an ingest, the batched
// writer, and the mapping from a parsed message to a stored row.
namespace zc::ingest {

// Messages per transaction, new and duplicate alike.
inline constexpr int kBatchSize = 500;
// Messages that cannot be stored are reported to the progress line this
// many at a time, so that a run of damaged input still shows it moves.
inline constexpr int kSkipReport = 1000;

// A note longer than this many bytes is cut: a blob of binary data in a
// header line must not fill the summary.
inline constexpr size_t kNoteBytes = 1024;

// The counts of one ingest and its first note.
struct Result {
  int64_t New = 0;       // messages whose insert added a row (committed)
  int64_t Dup = 0;       // messages already stored (committed batches only)
  int64_t Skipped = 0;   // messages that could not become a stored message
  std::string FirstErr;  // the first note; empty when nothing went wrong
  int64_t Notes = 0;     // notes made, the first and every later one
  // Messages left out on purpose, neither stored nor skipped: those a
  // takeout labels spam or trash.
  int64_t Excluded = 0;

  // Keeps `note` (cut to kNoteBytes at a character boundary) as FirstErr
  // unless an earlier note is there.
  void Note(std::string_view note);
};

// Called after each commit, and after every kSkipReport-th skipped
// message, with the running totals New, Dup and Skipped.
using Progress = std::function<void(int64_t new_total, int64_t dup_total, int64_t skipped_total)>;

// "out" when `from` is one of the own addresses or the message lies in a
// sent-class folder, else "in".
std::string Direction(const std::string& from, const std::set<std::string>& own, bool sent_class = false);

// The stored row of a parsed message of `source_id`.
store::Message ToMessage(mail::Parsed p, const std::string& source_id, const std::string& direction,
                         std::string raw_ref);

// A message's share of memory while it waits in a batch or a queue.
size_t ApproxBytes(const store::Message& m);

// The writing side of one run, made by collect and given once to the route
// that reads it: the store, the run its messages are recorded under (0 for
// none), the source they belong to and its own addresses, the progress
// callback, and the counts of the run. The store must outlive it.
class Sink {
 public:
  Sink(store::Store& st, int64_t run_id, std::string source_id, std::set<std::string> own,
       Progress progress = {});
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  store::Store& St() const { return *st_; }
  int64_t RunID() const { return run_id_; }
  const std::string& SourceID() const { return source_id_; }
  const std::set<std::string>& Own() const { return own_; }
  const Progress& OnProgress() const { return progress_; }
  Result& Res() { return result_; }
  const Result& Res() const { return result_; }

  // The stored row of a parsed message of this source: "out" when its
  // sender is one of the own addresses or `sent_class` (it lies in a
  // sent-class folder), else "in". Safe to call from a reading thread.
  store::Message Row(mail::Parsed p, bool sent_class, std::string raw_ref) const;
  // Row of a message that lies in no folder: its direction is its sender's.
  store::Message Row(mail::Parsed p, std::string raw_ref) const {
    return Row(std::move(p), /*sent_class=*/false, std::move(raw_ref));
  }
  // Result::Note.
  void Note(std::string_view note) { result_.Note(note); }

  // What runs inside the transaction of the run's last batch, after its
  // rows (see Writer::Flush): the collect layer's last step for a run of
  // one input file, such as the file's mark. Empty for none. A route that
  // reads one input calls it exactly once, when it committed its last
  // batch; a route of many inputs never does.
  using Step = std::function<ErrorOr<void>(store::Tx&)>;
  void SetLast(Step last) { last_ = std::move(last); }
  const Step& Last() const { return last_; }

 private:
  store::Store* st_;
  int64_t run_id_;
  std::string source_id_;
  std::set<std::string> own_;
  Progress progress_;
  Result result_;
  Step last_;
};

// One folder's share of a run, counted from when it is made: the rows the
// folder added, and whether it went through without a note or a skipped
// message. Replaces snapshots of the counts taken by hand.
class FolderGuard {
 public:
  explicit FolderGuard(const Sink& sink)
      : sink_(&sink), new_(sink.Res().New), notes_(sink.Res().Notes), skipped_(sink.Res().Skipped) {}

  // Rows added since (committed batches only).
  int64_t New() const { return sink_->Res().New - new_; }
  // Nothing was noted or skipped since.
  bool Clean() const { return sink_->Res().Notes == notes_ && sink_->Res().Skipped == skipped_; }

 private:
  const Sink* sink_;
  int64_t new_;
  int64_t notes_;
  int64_t skipped_;
};

// Inserts messages in transactions of kBatchSize, committing when a batch
// is full and on Flush. New and Dup in the Result grow only when a batch
// commits, so they always describe rows that are in the store; the sink's
// run (when not 0) gets the same totals inside each batch's
// transaction. Once an
// interrupting signal has come (util/interrupt.h), Add rolls the open batch
// back and fails with "interrupted".
class Writer {
 public:
  explicit Writer(Sink& sink);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // An open batch that was neither flushed nor rolled back is rolled back.
  ~Writer();

  // Stores `m` in the current batch (beginning one if needed) and commits
  // the batch when it is full. Errors: "interrupted", "begin tx: ...",
  // "insert: ..." (the open batch is rolled back), or those of Flush.
  ErrorOr<void> Add(store::Message m);
  // Commits the open batch, if any, and reports progress. Errors:
  // "insert: ...", "run counts: ...", "commit: ..." (the batch is not
  // stored; no transaction stays open).
  ErrorOr<void> Flush();
  // Flush, running `last` inside the transaction of the batch it commits
  // (one of its own when no batch is open), after the batch's rows: what
  // `last` writes is stored with them or not at all. Its error rolls the
  // batch back and is returned.
  ErrorOr<void> Flush(const std::function<ErrorOr<void>(store::Tx&)>& last);
  // Abandons the open batch, if any: nothing of it is stored or counted.
  void Rollback();
  // Counts a message that cannot be stored (Skipped) and notes `note`.
  void Skip(std::string_view note);
  // Notes `note` about a message that is stored all the same.
  void Note(std::string_view note);

 private:
  ErrorOr<void> begin();
  ErrorOr<void> insertPending();
  ErrorOr<void> counted();

  store::Store* store_;
  int64_t run_id_;
  Result* result_;
  const Progress* progress_;
  std::optional<store::Tx> tx_;
  int batch_count_ = 0;
  int64_t batch_new_ = 0;
  int64_t batch_dup_ = 0;
  std::vector<store::Message> pending_;
  size_t pending_bytes_ = 0;
  store::InsertMany insert_;
};

}  // namespace zc::ingest
