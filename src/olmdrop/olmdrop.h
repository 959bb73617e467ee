#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/writer.h"
#include "mbox/drop.h"
#include "olmdrop/xml.h"
#include "store/store.h"
#include "util/error.h"
#include "util/time.h"

// Outlook for Mac archives (.olm): a zip in which every message is one XML
// file in a folder tree. Each message is read straight out of the archive
// and mapped from its stored fields; contacts, calendars, tasks, notes and
// attachment bytes are never read.
namespace zc::olmdrop {

// Whether archive entry `name` holds one message: a file named
// "message_<anything>.xml" (any letter case) below a
// "com.microsoft.__Messages" folder and not inside an attachments folder.
bool isMessageEntry(std::string_view name);

// The mail folders of a message entry from its "com.microsoft.__Messages"
// folder on: for "Local/com.microsoft.__Messages/Inbox/Projects/message_1.xml"
// that is {"Inbox", "Projects"}.
std::vector<std::string_view> folderPath(std::string_view entry);

// How the messages of a folder are collected.
enum class FolderKind {
  Received,  // direction by the sender
  Outgoing,  // sent mail and drafts: the user's own
  Left,      // deleted, junk, outbox and feed folders: never collected
};

// The kind of the folder path: Left when any level is deleted/junk-class,
// an outbox or a feed folder; else Outgoing when the innermost level is
// sent-class or a drafts folder; else Received. Case-blind, Unicode-aware.
FolderKind classify(const std::vector<std::string_view>& folders);

// Hashes the archive and checks that it holds a message entry. The Drop
// keeps the path, the hash and, for an archive without its directory (a
// copy cut short), the note of that damage ("read <base name>: damaged
// archive: ..."): its entries are then read from their own headers and the
// run is not taken for complete. It lists no streams: Run walks the
// archive entry by entry. Errors: those of util::HashFile; "<path> is not a
// zip archive"; "open olm archive: <cause>" when its directory cannot be
// read; "no messages found in <base name>" when it holds no message entry.
ErrorOr<mbox::Drop> Open(const std::string& path);

// A stored time: "YYYY-MM-DDThh:mm:ss" (or with a blank for the "T"),
// optional fractional seconds, then optionally "Z" or "+hh:mm"/"-hh:mm";
// no zone means UTC. Anything else is no time.
util::Time olmTime(std::string_view s);

// The stored row of one <email>. Its raw message (OPFMessageCopySource),
// when it has one that parses, is read as any mail file is, and the
// archive's fields fill in only what that lacks; otherwise the fields make
// the row. In-Reply-To and References (ids without brackets) give the
// thread key as the headers of a mail file do. `outgoing_folder` marks a
// sent or drafts folder; `raw_ref` is the provenance reference. Errors:
// "empty message (no sender, subject, body, or id)"; "source: <cause>"
// when the raw message does not parse and no field makes up for it.
ErrorOr<store::Message> mapItem(const Item& it, bool outgoing_folder, const std::set<std::string>& own,
                                const std::string& source_id, std::string raw_ref);

// Ingests every message entry of `drop` (from Open) into `sink` through one
// writer, walking the archive's directory as it reads, so that memory does
// not grow with the number of entries. Entries in folders that are left
// out are passed over without a count; an entry that cannot be read ("read
// <entry>: <cause>") or parsed ("parse <entry>: <cause>") is counted as
// skipped and noted; so is an entry whose data another entry read already
// (entries made to overlap). A message stored with a field cut to its
// bound is noted ("parse <entry>: subject cut to 64 KiB"). Once the
// inflated bytes pass a hundred times the archive's size, reading stops
// with a note. A store error ends the run and is returned; batches
// committed before it stay stored and no transaction stays open. The sink's
// last step, when it has one, runs in the transaction of the last batch
// (see ingest::Writer::Flush); `only`, when given, picks the entries read.
ErrorOr<void> Run(ingest::Sink& sink, const mbox::Drop& drop,
                  const std::function<bool(std::string_view)>& only = {});

}  // namespace zc::olmdrop
