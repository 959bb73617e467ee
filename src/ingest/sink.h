#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/parse.h"
#include "store/store.h"
#include "util/error.h"

// The writing side of one run, which every route reads into: the counts of
// the run, the results of the folders it read, and what the route needs to
// make and store its rows.
namespace zc::ingest {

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

// How one folder of a run went, as the report shows it.
struct FolderResult {
  // Unreadable: the folder (or part of it) could not be opened, listed or
  // read; what could be read is collected all the same.
  enum class State { Excluded, OpenFailed, Unreadable, Collected };
  std::string Folder;  // as discovery named it (outside text: shown escaped)
  State Outcome = State::Collected;
  int64_t New = 0;   // Collected, Unreadable: rows this folder added
  std::string Note;  // Excluded: the reason; OpenFailed, Unreadable: the error
  // Collected: messages left for the next run because their file was still
  // being written (an mbox folder file: at most its last message).
  int64_t Left = 0;
  bool LeftLastOfFile = false;
  // Unreadable: part of the folder was read (and New counts it) before
  // reading failed.
  bool ReadSome = false;
};

// What a folder being written leaves for the next run: message files, or
// the last message of its one file (an mbox folder file).
enum class Pending { MessageFiles, LastOfFile };

// The words of a report line and a note about `left` messages left for a
// later run because their file was still being written.
std::string LeftText(int64_t left, bool last_of_file);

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

  // The results of the folders read so far, in the order the route gives
  // them (a route of one file has none).
  std::vector<FolderResult>& Folders() { return folders_; }
  const std::vector<FolderResult>& Folders() const { return folders_; }

  // What runs inside the transaction of the run's last batch, after its
  // rows (see Writer::Flush): the collect layer's last step for a run of
  // one input file, such as the file's mark; empty for none. The routes of
  // a dropped file (ingest::Run, the .olm and .pst routes) run it with
  // their last batch; collect gives none to a run of many inputs.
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
  std::vector<FolderResult> folders_;
  Step last_;
};

// One folder's share of a run, counted from when it is made: the rows the
// folder added, and whether it went through without a note or a skipped
// message; Done records its result in the sink.
class FolderGuard {
 public:
  FolderGuard(Sink& sink, std::string folder);

  // Rows added since (committed batches only).
  int64_t New() const { return sink_->Res().New - new_; }
  // Nothing was noted or skipped since.
  bool Clean() const { return sink_->Res().Notes == notes_ && sink_->Res().Skipped == skipped_; }

  // Adds the folder's result to the sink: when `unreadable` is not empty,
  // Unreadable with what was read kept, noted "<folder>: cannot read:
  // <unreadable>"; else Collected, with the `left` messages whose file was
  // still being written noted ("<folder>: " + LeftText). Notes are made
  // valid UTF-8.
  void Done(int64_t left, Pending pending, const std::string& unreadable);

 private:
  Sink* sink_;
  std::string folder_;
  int64_t new_;
  int64_t notes_;
  int64_t skipped_;
};

}  // namespace zc::ingest
