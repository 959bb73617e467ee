#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collect/collect.h"
#include "ingest/writer.h"

// The collecting commands' side of the collect sequence: each failure ends
// the command through Fatal with its message, and progress goes to
// standard error.
namespace zc::cli {

using collect::Collection;

// collect::SourceID, ending through Fatal when there is none.
std::string deriveSourceID(const std::string& source_flag, const collect::Route& route,
                           const std::vector<std::string>& self_addrs);

// collect::RequireRegularFile, ending through Fatal with its error.
void requireRegularFile(const std::string& path);

// Ends through Fatal when the export file `path` is the store of `db_flag`
// itself ("<path> is the store itself; pass an export file") or any other
// database (store::HasDatabaseHeader: "<base name> is a database, not a
// mail export"; read as mail it would only give rows of junk). Reads 16
// bytes at most: called before the file is hashed and before the store is
// opened. A file that cannot be read is left to the steps that read it.
void refuseStoreAsInput(const std::string& path, const std::string& db_flag);

// Opens the store of `db_flag` (openStoreError) and registers or checks
// the source ("%v"); either failure ends through Fatal. From here on a
// closed standard error or a file-size limit make writes fail instead of
// killing the process, and SIGINT, SIGTERM and SIGHUP are caught until the
// process ends: Fatal and closeCollection close the store first.
Collection openCollection(const std::string& db_flag, const std::string& source_id,
                          const collect::Route& route, const std::vector<std::string>& self_addrs);

// Closes the store of `c`; ends through Fatal when it cannot be left as
// one file (another program has it open), and as interrupted when a signal
// came during the command.
void closeCollection(Collection& c);

// The progress line of the collecting commands (cli/progress.h) with the
// counts alone, for a run whose input size is not known. Writing it never
// fails the run.
void writeProgress(int64_t new_total, int64_t dup_total, int64_t skipped_total);

// collect::Run, ending through Fatal: "begin run: %v", the reader's error,
// "finish run: %v". Returns the counts and the folders' results. A run stopped by a signal (also one
// that came after the last message, once the run is recorded) ends the
// process with "interrupted" and 128 plus the signal's number.
collect::RunOutcome collect(Collection& c, const std::string& input_ref, const collect::Reader& read,
                            const ingest::Progress& progress = writeProgress);

// collect for one input file `path` (checked with refuseStoreAsInput
// first), with `last` as the run's last step. A file that is not empty but
// held no message ends through Fatal (collect::RefusingEmptyFile) with its
// run recorded as failed, and leaves no store or source that was not there
// before (collect::UndoEmptyDrop).
collect::RunOutcome collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                                const collect::Reader& read, const ingest::Progress& progress = writeProgress,
                                const collect::LastStep& last = {});

}  // namespace zc::cli
