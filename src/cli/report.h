#pragma once

#include <string>
#include <vector>

#include "ingest/writer.h"
#include "store/store.h"
#include "tbdrop/discover.h"

namespace zc::cli {

// The status report, as text and as one line of JSON (each ends with "\n").
std::string StatusText(const store::Status& s);
std::string StatusJSON(const store::Status& s);
// What status says when there is no store file at `path`.
std::string NoStoreText(const std::string& path);
std::string NoStoreJSON(const std::string& path);

// The summary of a collecting command: `headline`, then the source, the
// counts and, when there is one, the run's note, each line ended by "\n".
// The note comes from the collected data and is shown escaped.
std::string collectSummary(const std::string& headline, const std::string& source_id,
                           const ingest::Result& res);

// What drop-thunderbird --list prints: each profile's directory, then one
// line per store with its kind, folder and size, or its exclusion reason.
// Folder names are shown escaped.
std::string storeListing(const std::vector<tbdrop::Profile>& profiles);

}  // namespace zc::cli
