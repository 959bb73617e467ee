#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ingest/writer.h"
#include "onboard/console.h"
#include "store/store.h"
#include "tbdrop/discover.h"
#include "util/error.h"

// The guided first run: check the machine, install Thunderbird if need be,
// wait for the sign-in and the sync, collect, summarise and point to the
// extension.
namespace zc::onboard {

// The server filter when none is given.
inline constexpr char kDefaultServer[] = "office365";
// What a guided run's source and run record are called.
inline constexpr char kSourcePrefix[] = "thunderbird:";
inline constexpr char kSourceKind[] = "thunderbird";
inline constexpr char kSourceChannel[] = "local-store";
inline constexpr char kSourceName[] = "Thunderbird bridge";
inline constexpr char kInputRef[] = "onboard:thunderbird";
// The pages the user is sent to when the program cannot do a step itself.
inline constexpr char kThunderbirdSite[] = "https://www.thunderbird.net";
inline constexpr char kClaudeDownload[] = "https://claude.ai/download";

// What the collecting step hands back.
struct Collected {
  store::Store St;                 // the open store; the run reads its summary, then closes it
  ingest::Result Res;              // the counts of the ingest
  std::vector<std::string> Lines;  // one report line per folder store
  std::optional<Error> IngestErr;  // the ingest failed; the run record says "failed"
};

// The collecting step: opens the store at `db_path`, registers the source
// `source_id` with the `self` addresses, opens a run record, ingests the
// `profiles` with `progress` and closes the record. Errors of the store,
// the source and the run record are returned unchanged; an ingest error
// comes back in Collected::IngestErr.
using Collector = std::function<ErrorOr<Collected>(
    const std::string& db_path, const std::string& source_id, const std::vector<std::string>& self,
    const std::vector<tbdrop::Profile>& profiles, const ingest::Progress& progress)>;

// Runs the guided first run on the terminal, collecting through `collect`.
// No error also when the user declines the installation. Every way out
// ends with the step log's "completed" or "stopped: …" entry.
ErrorOr<void> Run(Options opts, const Collector& collect);

}  // namespace zc::onboard
