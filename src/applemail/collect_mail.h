#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "applemail/discover.h"
#include "ingest/writer.h"
#include "mbox/drop.h"
#include "store/store.h"
#include "util/error.h"

// Collecting Apple Mail's mail: the mailboxes discovery found in the live
// store, export folders, and single message files, through the batched
// writer.
namespace zc::applemail {

// Ingests every mailbox of `lib`, in order, into `sink`, and adds one
// result per mailbox to the sink's folders, printed as the Thunderbird route's are:
//   "· <folder padded to 40> excluded (<reason>)"
//   "✗ <folder padded to 40> open failed: <error>"
//   "✗ <folder padded to 40> cannot read: <error>[; +<new rows> messages]"
//   "✓ <folder padded to 40> +<new rows of this mailbox> messages"
// (with "; N message(s) left for the next run (still being written)" when
// Mail was still writing some of its files: those are neither stored nor
// marked, and the next run takes them). Excluded mailboxes, and messages
// whose flags carry the deleted bit or that Mail's index marks deleted, are
// never read into the store;
// sent-class mailboxes make their messages outgoing. A mailbox, or a
// folder of one, that cannot be listed is noted "<folder>: cannot read:
// <error>" (what could be read is kept). Each message file done with
// (stored, deleted by its flags, empty) is marked in the store with its
// stamp, and passed over unread while it stays as it is; a "N.partial.emlx"
// whose "N.emlx" is beside it is passed over. A message file that is no
// regular file (a link is never followed) or has gone is passed over; one
// that cannot be read, framed or parsed is counted in Skipped and noted;
// one whose byte count is wrong or that is empty is noted (a message
// stored as far as it goes). Each message's provenance is "<SHA-256 of the
// file>" (or "unhashed") + "#emlx:" + its path below the library folder. A
// store error ends the run at once and is returned (no line for that
// mailbox); batches committed before it stay stored and no transaction
// stays open.
ErrorOr<void> Run(ingest::Sink& sink, const Library& lib);

// One export of an export folder.
struct Export {
  std::string Name;                // the export folder, relative to the dropped folder
  std::string File;                // its "mbox" file
  std::optional<mbox::Drop> Drop;  // the file hashed; empty when it could not be read
  std::string OpenErr;             // why it could not be read
};

// The exports `files` (FindExports of folder `dir`), each hashed.
std::vector<Export> OpenExports(const std::string& dir, const std::vector<std::string>& files);

// Ingests every export in order, each as a dropped mbox file with its own
// hash in its messages' provenance, and appends one report line per export
// (as Run). An export that could not be read is noted and passed over.
// When every export file together gave no message but one of them holds
// bytes, notes "no messages found in <`shown_name`>". Store errors as Run.
ErrorOr<void> RunExports(ingest::Sink& sink, const std::vector<Export>& exports,
                         const std::string& shown_name);

// Ingests one message file: a ".emlx" (or ".partial.emlx") file when
// `emlx`, else a whole ".eml" file. `hash` is the file's content hash; the
// provenance is "<hash>#<offset of the message in the file>". A file that
// cannot be read or framed is counted in Skipped and noted; one whose byte
// count is wrong is stored as far as it goes, and noted. Store errors as
// Run.
ErrorOr<void> RunMessageFile(ingest::Sink& sink, const std::string& path, const std::string& hash, bool emlx);

}  // namespace zc::applemail
