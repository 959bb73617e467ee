#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/error.h"
#include "util/files.h"

// Reading one message file of a mail program's folder (a maildir entry, an
// Apple Mail .emlx, a dropped .eml) while the program may still be writing
// it.
namespace zc::folders {

// One message file as read: its bytes, and whether they are the whole file.
struct MessageFile {
  std::string Bytes;
  bool Whole = false;
  // Nothing wrote to the file while it was read or within the quiet period
  // before: a mail program is not still writing it.
  bool Settled = false;
};

// Reads one message file, at most `cap` bytes of it: it is opened without
// blocking and its kind checked first, so a pipe left among the messages
// cannot stall a run. A symbolic link at `path` is read through only with
// `links` Follow: NoFollow refuses it with ELOOP (a link among a folder's
// messages could lead anywhere on the disk). Errors: "open <path>: <cause>"
// (EINVAL for what is no regular file, ELOOP for a link refused),
// "stat <path>: <cause>", "read <path>: <cause>".
ErrorOr<MessageFile> ReadMessage(const std::string& path, size_t cap, util::Links links);

// True when ReadMessage failed because nothing readable as a message stands
// at the name (it vanished, is a link, a pipe, a device or a socket), not
// because the file could not be read.
bool NotAMessageFile(const Error& err);

// True when a file read between the stamps `before` and `after` was read
// whole: nothing changed or replaced it meanwhile and nothing wrote to it
// within the quiet period (a mail program writes a message in pieces while
// it syncs, so a file touched this recently may end inside a message). A
// time far in the future (a clock set wrong when the file was copied) says
// nothing about a writer.
bool Settled(const std::optional<util::FileStamp>& before, const std::optional<util::FileStamp>& after);

}  // namespace zc::folders
