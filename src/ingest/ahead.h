#pragma once

#include <functional>
#include <string>

#include "ingest/writer.h"
#include "store/store.h"
#include "util/error.h"

namespace zc::ingest {

// One message made ready for the writer: its stored row, or the note of a
// message that could not become one (it counts as skipped). A stored row
// may carry a note too (what of the message was cut): it is noted, and the
// message is stored all the same.
struct Prepared {
  bool Parsed = false;
  store::Message Msg;
  std::string Note;
};

// Hands one prepared message over; false once the writer has stopped
// taking them, and the reader should then stop.
using Emit = std::function<bool(Prepared)>;

// Runs `produce` on a second thread, ahead of the writer: it reads and
// parses messages and hands them over with its argument, in order, within a
// bounded amount of memory. The calling thread adds each row to `w` and
// counts each note in Skipped (noting it), so rows, counts and notes are
// what a single thread would give. Returns the first error of Add, after
// stopping and joining the producer; once an interrupting signal has come
// (util/interrupt.h), the producer's hand-over fails, the open batch is
// rolled back and "interrupted" is returned, whether or not the messages
// parse. Does not flush `w`.
ErrorOr<void> WriteAhead(Writer& w, const std::function<void(const Emit&)>& produce);

}  // namespace zc::ingest
