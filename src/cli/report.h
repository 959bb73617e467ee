#pragma once

#include <string>
#include <vector>

#include "applemail/discover.h"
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

// The summary of a collecting command: `headline` (as given: the caller
// shows what it holds of outside text), then the source, the counts and,
// when there is one, the run's note, each line ended by "\n". The source
// id and the note are shown escaped (util::Shown).
//
// With `unchanged` (the run ended at once: the file is as it was when it
// was last collected) the messages line says so instead of its counts. A
// `overlap` whose other source holds most of the messages checked adds two
// lines naming that source and how many.
struct SummaryNotes {
  bool Unchanged = false;
  store::Overlap Overlap;
};
std::string collectSummary(const std::string& headline, const std::string& source_id,
                           const ingest::Result& res, const SummaryNotes& notes = {});

// What drop-thunderbird --list prints: each profile's directory, then one
// line per store with its kind, folder and size, or its exclusion reason.
// Folder names are shown escaped.
std::string storeListing(const std::vector<tbdrop::Profile>& profiles);

// What drop-applemail --list prints: the library folder, then one line per
// mailbox with its folder and message-file count, or its exclusion reason,
// as storeListing does. Folder names are shown escaped.
std::string mailboxListing(const applemail::Library& lib);

}  // namespace zc::cli
