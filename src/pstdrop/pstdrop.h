#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ingest/writer.h"
#include "pstdrop/reader.h"
#include "store/store.h"
#include "util/error.h"
#include "util/time.h"

// Importing Outlook data files (.pst, .ost): every e-mail item becomes a
// stored message, mapped from its properties and its stored header block.
namespace zc::pstdrop {

// Imports the data file at `path` (content hash `hash`, the prefix of every
// raw reference) into `sink`. A file
// that cannot be opened gives the system's error ("open <path>: ..."), one
// the reader rejects "open pst: ...". A store error or a hierarchy that
// cannot be read ends the import with that error; batches committed before
// stay stored and no transaction stays open. The sink's last step, when it
// has one, runs in the transaction of the last batch of a walk that went
// through (see ingest::Writer::Flush).
ErrorOr<void> Run(ingest::Sink& sink, const std::string& path, const std::string& hash);

// The import over an open reader, one writer for the whole file. Folders
// whose items cannot be listed, items that cannot be read and folders cut
// short are noted and passed over; items that are not e-mail are passed
// over silently. When the walk fails, the open batch is committed first
// (without the last step).
ErrorOr<void> Import(Pst& pst, ingest::Sink& sink, const std::string& hash);

// True for the message classes of e-mail items: every class except those of
// appointments, contacts, tasks, journal entries, feed items and
// distribution lists (compared exactly). An unreadable class is e-mail.
bool isMailClass(const std::optional<std::string>& message_class);

// True when a folder, by its trimmed display name, holds sent mail.
bool isSentFolder(std::string_view display_name);

// The stored row of one e-mail item of `folder` (node `nid`). The only
// error: "empty message (no sender, subject, body, or id)".
ErrorOr<store::Message> mapMessage(const Props& p, uint32_t nid, const std::string& folder, bool sent_class,
                                   const std::set<std::string>& own, const std::string& source_id,
                                   const std::string& hash);

// A time property as an instant in UTC, its unit told by its size:
// nanoseconds, FILETIME ticks, microseconds, milliseconds or seconds since
// 1970. Zero is no time.
util::Time pstTime(int64_t v);

// The SMTP address in a sender property, lower-cased; empty for an Exchange
// directory name ("/O=...") or text without an address.
std::string smtpish(std::string_view s);

}  // namespace zc::pstdrop
