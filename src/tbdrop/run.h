#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/writer.h"
#include "mail/parse.h"
#include "mbox/scanner.h"
#include "store/store.h"
#include "tbdrop/discover.h"
#include "util/error.h"

// Collecting the folder stores that discovery found: every mbox folder file
// and maildir folder, message by message, through the batched writer.
namespace zc::tbdrop {

// Ingests every store of `profiles`, in order, into `result`, and appends
// one report line per store to `lines` (folder names shown escaped):
//   "· <folder padded to 40> excluded (<reason>)"
//   "✗ <folder padded to 40> open failed: <error>"
//   "✓ <folder padded to 40> +<new rows of this store> messages"
// Excluded folders and messages marked expunged are never read into the
// store. A store that cannot be opened is noted and passed over; a message
// that cannot be parsed is counted in Skipped and noted. A store error ends
// the run at once and is returned (no line for that store); batches
// committed before it stay stored and no transaction stays open.
ErrorOr<void> Run(store::Store& st, const std::vector<Profile>& profiles, const std::string& source_id,
                  const std::set<std::string>& own, const ingest::Progress& progress, ingest::Result& result,
                  std::vector<std::string>& lines);

// One message file as read: its bytes, and whether they are the whole file.
struct MessageFile {
  std::string Bytes;
  bool Whole = false;
  // Nothing wrote to the file while it was read or within the quiet period
  // before: a mail program is not still writing it.
  bool Settled = false;
};

// Reads one message file, at most `cap` bytes of it. Nothing when it is not
// a regular file or cannot be read: it is opened without blocking and its
// kind checked first, so a pipe left among the messages cannot stall a run.
std::optional<MessageFile> readMessageFile(const std::string& path, size_t cap = mbox::kMessageCap);

// False when the message carries Thunderbird's expunged mark: within its
// first 4,096 bytes, an X-Mozilla-Status header whose hexadecimal value has
// the bit 0x0008 set.
bool notExpunged(std::string_view raw);

// The stored row of a message of store `ms`: "out" when its sender is one
// of the own addresses or the folder is sent-class, else "in".
store::Message storedMessage(mail::Parsed p, const std::string& source_id, const std::set<std::string>& own,
                             const MailStore& ms, std::string raw_ref);

// One report line: the mark, the folder (escaped, padded to 40 code points)
// and the outcome.
std::string reportLine(std::string_view mark, std::string_view folder, std::string_view outcome);

}  // namespace zc::tbdrop
