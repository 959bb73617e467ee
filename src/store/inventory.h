#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"
#include "util/error.h"

// What the store holds per source and what was collected into it, and
// taking a source out of the store again.
namespace zc::store {

// One collecting run as its record holds it.
struct RunEntry {
  int64_t RunID = 0;
  std::string InputRef;  // what was collected: a file's path and hash, a mail store, a label
  std::string StartedAt;
  std::string FinishedAt;  // empty while running or when it never finished
  std::string Status;      // ok, partial, failed; "running" while it has none
  int64_t New = 0;
  int64_t Dup = 0;
  std::string Error;
};

// One source with its figures (as the summary reads them) and every run
// collected into it, newest first.
struct SourceEntry {
  SourceStatus Figures;
  std::string DisplayName;
  std::string CreatedAt;
  std::vector<RunEntry> Runs;
};

// Every source, in ascending order of its id. Only reads. Errors are the
// database's own.
ErrorOr<std::vector<SourceEntry>> ListSources(Store& store);

// The id of every source, in ascending order. Only reads.
ErrorOr<std::vector<std::string>> SourceIDs(Store& store);

// What forgetting a source removes.
struct ForgetCounts {
  int64_t Messages = 0;
  int64_t Runs = 0;
  int64_t Marks = 0;
};

// The messages and runs forgetting `source_id` would remove now (Marks
// left 0), or nothing when the store has no such source. Only reads.
ErrorOr<std::optional<ForgetCounts>> CountSource(Store& store, const std::string& source_id);

// Removes the source and everything that belongs to it, in one
// transaction: its messages with their index entries and figures, the
// marks of what was collected into it, its run records and the source row.
// Refuses a source that a collection still running writes into, and one
// the store does not have ("no source %q in the store"). `progress`, when
// given, receives the number of messages removed so far, every few hundred
// (taking each message out of the index costs about what indexing it did).
// Returns what was removed.
ErrorOr<ForgetCounts> Forget(Store& store, const std::string& source_id,
                             const std::function<void(int64_t)>& progress = {});

}  // namespace zc::store
