#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ingest/writer.h"

// The progress line of the collecting commands on standard error. On a
// terminal it is rewritten in place and cleared before anything else is
// printed and when the process ends; anywhere else (a file, a pipe) it is
// not written at all, so logs hold no carriage-return pieces.
namespace zc::cli {

// Rewrites the progress line with `text` (cut to the terminal's width).
// Does nothing when standard error is not a terminal. Thread-safe.
void ShowProgress(const std::string& text);

// Clears the progress line when one is shown. Call before writing anything
// else to either stream; Fatal and the exit of the process do it too.
void ClearProgress();

// "  …<new> new, <dup> dup", then ", <skipped> skipped" when messages
// were skipped, then " · <percent>%" when `percent` is 0 or more, then
// " · <rate> msg/s" (thousands marked with ",") when `rate` is 0 or more.
std::string progressText(int64_t new_total, int64_t dup_total, int64_t skipped_total, int percent,
                         int64_t rate);

// The progress callback of one collecting run: counts, how far the input
// has been read when its size is known (`total_bytes` read through the
// input meter from now on; 0 when unknown) and messages per second since
// the run began.
ingest::Progress runProgress(uint64_t total_bytes);

// The progress of a run over the folders of a mail program's store. While
// alive it keeps the line current a few times a second, also while a
// folder is being hashed before its first message is stored: the counts
// of the last report, how far the whole run's input has been read against
// `total_bytes` (no percentage when 0), the pace, and the folder being
// read (util::InputName, escaped; the line is cut to the terminal's width).
// Destroying it stops the refresh and clears the line. Off a terminal it
// shows nothing.
class FolderRunProgress {
 public:
  explicit FolderRunProgress(uint64_t total_bytes);
  ~FolderRunProgress();
  FolderRunProgress(const FolderRunProgress&) = delete;
  FolderRunProgress& operator=(const FolderRunProgress&) = delete;

  // The callback to give the run; valid while this object lives.
  ingest::Progress Callback();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The text of FolderRunProgress's line.
std::string folderProgressText(int64_t new_total, int64_t dup_total, int64_t skipped_total, int percent,
                               int64_t rate, const std::string& folder);

// While alive, shows "  hashing <percent>%" on a terminal, refreshed a few
// times a second from the input meter against `total_bytes`, and clears
// it when destroyed. Does nothing off a terminal or without a size.
class HashingProgress {
 public:
  explicit HashingProgress(uint64_t total_bytes);
  ~HashingProgress();
  HashingProgress(const HashingProgress&) = delete;
  HashingProgress& operator=(const HashingProgress&) = delete;

 private:
  struct Ticker;
  std::unique_ptr<Ticker> ticker_;
};

}  // namespace zc::cli
