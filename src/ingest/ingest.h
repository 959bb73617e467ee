#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "ingest/writer.h"
#include "mbox/drop.h"
#include "store/store.h"
#include "util/error.h"
#include "util/stream.h"

// The mbox route: the streams of a dropped file or takeout archive, and the
// one runner every route that reads mbox text goes through.
namespace zc::ingest {

// What a route decides about the messages of one stream.
struct StreamHook {
  // Whether a scanned message is read at all; one left out is neither
  // stored nor counted. Empty keeps every message.
  std::function<bool(std::string_view raw)> Keep;
  // A message that cannot be parsed is noted "<ParseNote> at offset <n>:
  // <cause>".
  std::string ParseNote = "parse";
  // A read error that ends the stream early is noted "<ReadNote>: <cause>",
  // or the cause alone when this is empty.
  std::string ReadNote;
  // The stream is a sent-class folder: every message in it is the user's.
  bool SentClass = false;
  // Gmail's labels decide (a takeout): a message labelled spam or trash is
  // left out and counted in Excluded, one labelled sent is the user's.
  // Messages without the label header are not touched.
  bool ByLabels = false;
  // Each note is made valid UTF-8 whole, for notes that carry names from
  // outside (a mail client's folder names).
  bool ValidNotes = false;
  // For a file a mail program may be appending to: when set, the stream's
  // last message is stored only when this says the file was read whole
  // (or a read error cut the stream anyway); otherwise it is left for a
  // later run and counted in *Left. A message is known complete once the
  // next one begins.
  std::function<bool()> LastSettled;
  int64_t* Left = nullptr;
  // Receives the cause of a read error that ended the stream early.
  std::string* ReadErr = nullptr;
  // The stream begins at this byte of its file: offsets in notes and raw
  // references count from the file's start.
  int64_t Start = 0;
  // Runs inside the transaction of the stream's last batch, once every
  // message was handed to the writer and a read error noted (see
  // Writer::Flush); empty for none.
  std::function<ErrorOr<void>(store::Tx&)> Last;
};

// Ingests one opened stream of `drop` (named `name`, empty for a plain
// file) into `sink`: scans, parses, decides the direction and writes every
// message `hook` keeps. Parse failures are counted in Skipped and noted; a
// read error that ends the stream early is noted. Returns the writer's
// first error, which ends the stream at once.
ErrorOr<void> RunStream(Sink& sink, const mbox::Drop& drop, const std::string& name, util::ByteSource& stream,
                        const StreamHook& hook = {});

// Ingests every stream of `drop` in order into `sink`.
// A stream that cannot be opened is noted ("open <name>: <cause>") and
// passed over; a read error is noted "read <name>: <cause>" (the cause
// alone for a plain file). Gmail's labels decide where a message carries
// them (see StreamHook::ByLabels). When the file of a one-stream drop
// changed since its stamp was taken (it is still being written), its last
// message is held back, so that the next run stores it whole, and noted
// "last message left for the next run (the file is still being written)". A store error ends the run at once
// and is returned; batches committed before it stay stored and no transaction stays open. The sink's last
// step, when it has one, runs in the transaction of the final stream's last batch (StreamHook::Last); damage
// found when the archive was listed is noted before it.
ErrorOr<void> Run(Sink& sink, const mbox::Drop& drop);

}  // namespace zc::ingest
