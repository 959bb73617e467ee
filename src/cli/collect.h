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
std::string deriveSourceID(const std::string& source_flag, const std::string& prefix,
                           const std::vector<std::string>& self_addrs);

// collect::RequireRegularFile, ending through Fatal with its error.
void requireRegularFile(const std::string& path);

// Opens the store of `db_flag` ("open store: %v") and registers or checks
// the source ("%v"); either failure ends through Fatal. From here on a
// closed standard error or a file-size limit make writes fail instead of
// killing the process.
Collection openCollection(const std::string& db_flag, const std::string& source_id, const std::string& kind,
                          const std::string& channel, const std::string& display_name,
                          const std::vector<std::string>& self_addrs);

// The progress line of the collecting commands, rewritten in place on
// standard error after each commit. Writing it never fails the run.
void writeProgress(int64_t new_total, int64_t dup_total);

// collect::Run, ending through Fatal: "begin run: %v", the reader's error,
// "finish run: %v". Returns the counts.
ingest::Result collect(Collection& c, const std::string& input_ref, const collect::Reader& read,
                       const ingest::Progress& progress = writeProgress);

// collect for one input file `path`: refuses the store's own file as input
// (Fatal, before a run is begun), and notes a file that is not empty but
// held no message (collect::NotingEmptyFile).
ingest::Result collectFile(Collection& c, const std::string& path, const std::string& input_ref,
                           const collect::Reader& read, const ingest::Progress& progress = writeProgress);

}  // namespace zc::cli
