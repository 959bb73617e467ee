#pragma once

#include <cstdint>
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

// Ingests every store of `profiles` into `sink`, each profile's in
// CollectionOrder, and adds one result per store to the sink's folders, in
// the stores' own order. Excluded
// folders and messages marked expunged are never read into the store. A
// store that cannot be opened is noted and passed over; a message that
// cannot be parsed is counted in Skipped and noted. A store error ends the
// run at once and is returned; batches committed before it stay stored and
// no transaction stays open.
ErrorOr<void> Run(ingest::Sink& sink, const std::vector<Profile>& profiles);

// The order in which the stores of one profile are read: each account's
// sent-class folders first, then its others, each group in the given order;
// accounts in the given order. Indexes into `stores`.
std::vector<size_t> CollectionOrder(const std::vector<MailStore>& stores);

// False when the message carries Thunderbird's expunged mark: within its
// first 4,096 bytes, an X-Mozilla-Status header whose hexadecimal value has
// the bit 0x0008 set.
bool notExpunged(std::string_view raw);

}  // namespace zc::tbdrop
