#include "ingest/writer.h"

#include <utility>

#include "util/interrupt.h"
#include "util/text.h"

namespace zc::ingest {
namespace {

// Rows carried by one INSERT statement. The full-text index flushes its
// pending terms into a new segment at every statement, and each segment
// must later be merged, so a batch goes in a few statements, not row by
// row. But a statement inside a transaction keeps, in memory, the original
// of every page of the store it changes, until it ends: each row changes a
// page of each of the messages indexes, at random places once the store is
// large, so what a 500-row statement holds grows with the store (about
// 18 MB of 32 KiB pages at 200,000 messages; the whole drop peaked at
// 108 MB at a million). A quarter of a batch bounds it to about 16 MB
// whatever the size of the store (83 MB peak at a million). Up to 200,000
// messages this costs no pace; at a million the drop is about a fifth
// slower than with 500-row statements (bench/ingest.sh), the price of
// memory that stays flat.
constexpr size_t kRowsPerStatement = kBatchSize / 4;
// A group is also sent once its texts reach this size, so a run of large
// messages never holds more than this much beside the current one.
constexpr size_t kPendingBytes = 8 << 20;

}  // namespace

size_t ApproxBytes(const store::Message& m) {
  size_t n = 256 + m.TS.size() + m.From.size() + m.Subject.size() + m.BodyText.size() + m.ThreadKey.size() +
             m.RawRef.size() + m.MessageID.size() + m.SourceID.size();
  for (const auto& s : m.To) n += s.size() + 8;
  for (const auto& s : m.Cc) n += s.size() + 8;
  for (const auto& s : m.AttachmentNames) n += s.size() + 8;
  return n;
}

std::string Direction(const std::string& from, const std::set<std::string>& own, bool sent_class) {
  return (sent_class || (!from.empty() && own.count(from) > 0)) ? "out" : "in";
}

store::Message ToMessage(mail::Parsed p, const std::string& source_id, const std::string& direction,
                         std::string raw_ref) {
  store::Message m;
  m.SourceID = source_id;
  m.Direction = direction;
  m.TS = std::move(p.TS);
  m.From = std::move(p.From);
  m.To = std::move(p.To);
  m.Cc = std::move(p.Cc);
  m.Subject = std::move(p.Subject);
  m.BodyText = std::move(p.BodyText);
  m.ThreadKey = std::move(p.ThreadKey);
  m.HasAttachments = p.HasAttachments;
  m.AttachmentNames = std::move(p.AttachmentNames);
  m.MessageID = std::move(p.MessageID);
  m.RawRef = std::move(raw_ref);
  return m;
}

Writer::Writer(Sink& sink)
    : store_(&sink.St()),
      run_id_(sink.RunID()),
      result_(&sink.Res()),
      progress_(&sink.OnProgress()),
      insert_(sink.St(), kRowsPerStatement) {}

Writer::~Writer() { Rollback(); }

void Writer::Rollback() {
  if (tx_) tx_->Rollback();
  tx_.reset();
  pending_.clear();
  pending_bytes_ = 0;
  batch_count_ = 0;
  batch_new_ = 0;
  batch_dup_ = 0;
}

ErrorOr<void> Writer::begin() {
  if (tx_) return {};
  auto tx = store::Tx::Begin(*store_);
  if (!tx) return Wrap("begin tx", tx.error());
  tx_.emplace(std::move(*tx));
  return {};
}

ErrorOr<void> Writer::insertPending() {
  if (pending_.empty()) return {};
  size_t rows = pending_.size();
  auto added = insert_.Run(*tx_, pending_);
  pending_.clear();
  pending_bytes_ = 0;
  if (!added) {
    // The messages of this batch are lost with it and were never counted.
    Rollback();
    return Wrap("insert", added.error());
  }
  batch_new_ += *added;
  batch_dup_ += static_cast<int64_t>(rows) - *added;
  return {};
}

ErrorOr<void> Writer::counted() {
  ++batch_count_;
  if (pending_.size() >= insert_.max_rows() || pending_bytes_ >= kPendingBytes) {
    if (auto r = insertPending(); !r) return r;
  }
  if (batch_count_ >= kBatchSize) return Flush();
  return {};
}

ErrorOr<void> Writer::Add(store::Message m) {
  if (util::Interrupted()) {
    Rollback();
    return Err("interrupted");
  }
  if (auto r = begin(); !r) return r;
  pending_bytes_ += ApproxBytes(m);
  pending_.push_back(std::move(m));
  return counted();
}

ErrorOr<void> Writer::Flush() { return Flush({}); }

ErrorOr<void> Writer::Flush(const std::function<ErrorOr<void>(store::Tx&)>& last) {
  if (!tx_ && !last) return {};
  if (auto r = begin(); !r) return r;
  if (auto r = insertPending(); !r) return r;
  if (last) {
    if (auto r = last(*tx_); !r) {
      Rollback();
      return r;
    }
  }
  if (run_id_ > 0) {
    auto r = store::RecordRunCounts(*tx_, run_id_, result_->New + batch_new_, result_->Dup + batch_dup_);
    if (!r) {
      Rollback();
      return Wrap("run counts", r.error());
    }
  }
  auto committed = tx_->Commit();
  if (!committed) {
    Rollback();
    return Wrap("commit", committed.error());
  }
  tx_.reset();
  result_->New += batch_new_;
  result_->Dup += batch_dup_;
  batch_count_ = 0;
  batch_new_ = 0;
  batch_dup_ = 0;
  if (*progress_) (*progress_)(result_->New, result_->Dup, result_->Skipped);
  return {};
}

void Writer::Skip(std::string_view note) {
  ++result_->Skipped;
  result_->Note(note);
  if (*progress_ && result_->Skipped % kSkipReport == 0)
    (*progress_)(result_->New, result_->Dup, result_->Skipped);
}

void Writer::Note(std::string_view note) { result_->Note(note); }

}  // namespace zc::ingest
