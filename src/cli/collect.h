#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/writer.h"
#include "store/store.h"
#include "util/error.h"

// The sequence every collecting command follows: open the store, register
// the source, begin a run, let one reader feed the store, finish the run
// with its status and say what happened.
namespace zc::cli {

// The --source value when given, else `prefix` and the first self address
// in lower case. Ends through Fatal when neither is there.
std::string deriveSourceID(const std::string& source_flag, const std::string& prefix,
                           const std::vector<std::string>& self_addrs);

// An open store with the source that is being collected.
struct Collection {
  store::Store st;
  std::string source_id;
  std::set<std::string> own;  // the source's own addresses
};

// Ends through Fatal unless `path` names a regular file (after symbolic
// links): "cannot read <path>: <cause>" when it cannot be looked up, "<path>
// is not a regular file: ..." for a pipe, device or folder. It only looks,
// so a FIFO cannot block here. Call it before anything is opened: every
// input is read twice (once for its hash, once for its messages), which a
// pipe cannot give.
void requireRegularFile(const std::string& path);

// Ends through Fatal ("<base name> is a database, not a mail export") when
// the file begins with SQLite's header: a copy of a store, or any other
// database, read as mbox text would only give rows of junk. A file that
// cannot be read is left to the steps that read it.
void refuseDatabase(const std::string& path);

// Opens the store of `db_flag` ("open store: %v") and registers or checks
// the source ("%v"); either failure ends through Fatal. From here on a
// closed standard error or a file-size limit make writes fail instead of
// killing the process.
Collection openCollection(const std::string& db_flag, const std::string& source_id, const std::string& kind,
                          const std::string& channel, const std::string& display_name,
                          const std::vector<std::string>& self_addrs);

// Registers or checks the source in the open store `st`. The error is
// EnsureSource's, unchanged. For a caller that must carry on after a
// failure; openCollection is this with the store opened first.
ErrorOr<Collection> registerSource(store::Store st, const std::string& source_id, const std::string& kind,
                                   const std::string& channel, const std::string& display_name,
                                   const std::vector<std::string>& self_addrs);

// Reads messages into the store through a writer, counting into the Result.
// An error it returns leaves no batch open.
using Reader = std::function<ErrorOr<void>(store::Store&, const std::set<std::string>& own,
                                           const ingest::Progress&, ingest::Result&)>;

// The progress line of the collecting commands (cli/progress.h) with the
// counts alone, for a run whose input size is not known. Writing it never
// fails the run.
void writeProgress(int64_t new_total, int64_t dup_total);

// How one collecting run went.
struct RunOutcome {
  ingest::Result Res;
  std::optional<Error> ReadErr;    // the reader failed; the run is recorded as "failed"
  std::optional<Error> FinishErr;  // the run record could not be finished
};

// Begins a run with `input_ref`, runs `read` and finishes the run:
// "failed" with the reader's error, else "partial" when messages were
// skipped or noted, else "ok". Only BeginRun's error is returned (unchanged);
// the others come back in the outcome. For a caller that must carry on.
// An interrupting signal (see collect) stops the reader between messages;
// the run is then finished as "failed" with "interrupted", which comes back
// as ReadErr; a signal before the run began gives the error "interrupted".
// The caller checks util::Interrupted() and stops the process.
ErrorOr<RunOutcome> collectRun(Collection& c, const std::string& input_ref, const Reader& read,
                               const ingest::Progress& progress);

// Begins a run with `input_ref` ("begin run: %v"), runs `read` and
// finishes the run: "failed" with the reader's error (then Fatal with it),
// else "partial" when messages were skipped or noted, else "ok" ("finish
// run: %v"). Returns the counts.
//
// SIGINT, SIGTERM and SIGHUP stop the reader between messages (the open
// batch is rolled back); the run is then finished as "failed" with the
// error "interrupted", which is printed, and the process exits with 128
// plus the signal's number. A signal that comes after the last message
// lets the run finish as usual, then ends the process the same way.
ingest::Result collect(Collection& c, const std::string& input_ref, const Reader& read,
                       const ingest::Progress& progress = writeProgress);

// collect for one input file `path`: refuses the store's own file and any
// other database as input (Fatal, before a run is begun), and when the file is not empty but the
// reader found no message in it, notes "no messages found in <base name>",
// so the run is "partial".
ingest::Result collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                           const Reader& read, const ingest::Progress& progress = writeProgress);

// Lets the allocator hand large buffers back to the system, so memory stays
// flat over a long collection.
void tuneAllocatorForCollecting();

}  // namespace zc::cli
