#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// Inserts messages in transactions of kBatchSize, committing when a batch
// is full and on Flush. New and Dup in the Result grow only when a batch
// commits, so they always describe rows that are in the store; the run
// `run_id` (when not 0) gets the same totals inside each batch's
// transaction. Once an
// interrupting signal has come (util/interrupt.h), Add rolls the open batch
// back and fails with "interrupted".
class Writer {
 public:
  Writer(store::Store& st, int64_t run_id, Result& result, Progress progress);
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
  Progress progress_;
  std::optional<store::Tx> tx_;
  int batch_count_ = 0;
  int64_t batch_new_ = 0;
  int64_t batch_dup_ = 0;
  std::vector<store::Message> pending_;
  size_t pending_bytes_ = 0;
  store::InsertMany insert_;
};

}  // namespace zc::ingest
