/*
 * Keeps the account of one run: notes and counts gather in the sink's single Result, which the
 * writer raises as batches commit. A folder guard copies those totals when made and works by
 * difference: 40 rows before and 52 after give 12. A folder's last batch must therefore be flushed
 * before Done, or its result lacks those rows.
 */
#include "ingest/sink.h"

#include <utility>

#include "ingest/writer.h"
#include "util/text.h"

namespace zc::ingest {

void Result::Note(std::string_view note) {
  ++Notes;
  if (FirstErr.empty()) FirstErr = util::CutText(note, kNoteBytes);
}

Sink::Sink(store::Store& st, int64_t run_id, std::string source_id, std::set<std::string> own,
           Progress progress)
    : st_(&st),
      run_id_(run_id),
      source_id_(std::move(source_id)),
      own_(std::move(own)),
      progress_(std::move(progress)) {}

store::Message Sink::Row(mail::Parsed p, bool sent_class, std::string raw_ref) const {
  // Taken before `p` is moved from below, while its sender is still there.
  const std::string direction = Direction(p.From, own_, sent_class);
  return ToMessage(std::move(p), source_id_, direction, std::move(raw_ref));
}

std::string LeftText(int64_t left, bool last_of_file) {
  // `left` is not shown here, as one file holds back at most its last message.
  if (last_of_file) return "last message left for the next run (the folder is still being written)";
  return std::to_string(left) + (left == 1 ? " message" : " messages") +
         " left for the next run (still being written)";
}

FolderGuard::FolderGuard(Sink& sink, std::string folder)
    : sink_(&sink),
      folder_(std::move(folder)),
      new_(sink.Res().New),
      notes_(sink.Res().Notes),
      skipped_(sink.Res().Skipped) {}

void FolderGuard::Done(int64_t left, Pending pending, const std::string& unreadable) {
  // A read error outranks `left`, which is then neither noted nor recorded.
  if (!unreadable.empty()) {
    // What could be read is kept; the folder is not taken for whole.
    sink_->Note(util::ValidUTF8(folder_ + ": cannot read: " + unreadable));
    FolderResult cut{folder_, FolderResult::State::Unreadable, New(), unreadable};
    cut.ReadSome = true;
    sink_->Folders().push_back(std::move(cut));
    return;
  }
  FolderResult done{folder_, FolderResult::State::Collected, New(), ""};
  if (left > 0) {
    // Not all of the folder is in: the run says so, and the next one
    // picks the rest up.
    done.Left = left;
    done.LeftLastOfFile = pending == Pending::LastOfFile;
    // The note also raises Notes, so Clean() is false from here on.
    sink_->Note(util::ValidUTF8(folder_ + ": " + LeftText(left, done.LeftLastOfFile)));
  }
  sink_->Folders().push_back(std::move(done));
}

}  // namespace zc::ingest
