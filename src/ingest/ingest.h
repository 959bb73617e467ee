#pragma once

#include <set>
#include <string>

#include "ingest/writer.h"
#include "mbox/drop.h"
#include "mbox/source.h"
#include "store/store.h"
#include "util/error.h"

// The mbox route: the streams of a dropped file or takeout archive.
namespace zc::ingest {

// Ingests one opened stream of `drop` (named `name`, empty for a plain
// file): scans, parses, decides the direction and writes every message.
// Parse failures are counted in Skipped and noted; a read error that ends
// the stream early is noted ("read <name>: <cause>"). Returns the writer's
// first error, which ends the stream at once.
ErrorOr<void> runStream(store::Store& st, const mbox::Drop& drop, const std::string& name,
                        mbox::ByteSource& stream, const std::string& source_id,
                        const std::set<std::string>& own, Result& result, const Progress& progress);

// Ingests every stream of `drop` in order into `result`. A stream that
// cannot be opened is noted ("open <name>: <cause>") and passed over. A
// store error ends the run at once and is returned; batches committed
// before it stay stored and no transaction stays open.
ErrorOr<void> Run(store::Store& st, const mbox::Drop& drop, const std::string& source_id,
                  const std::set<std::string>& own, const Progress& progress, Result& result);

}  // namespace zc::ingest
