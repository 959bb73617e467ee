#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/sink.h"
#include "mail/parse.h"
#include "store/insert_batch.h"
#include "store/store.h"
#include "util/error.h"

// What every message route shares: the batched writer, and the mapping
// from a parsed message to a stored row.
namespace zc::ingest {

// Messages per transaction, new and duplicate alike.
inline constexpr int kBatchSize = 500;
// Messages that cannot be stored are reported to the progress line this
// many at a time, so that a run of damaged input still shows it moves.
inline constexpr int kSkipReport = 1000;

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
