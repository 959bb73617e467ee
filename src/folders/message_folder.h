#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "folders/message_file.h"
#include "ingest/ahead.h"
#include "ingest/writer.h"
#include "store/store.h"
#include "util/error.h"
#include "util/files.h"

// Folders that hold one message per file (a maildir's "cur" and "new",
// Apple Mail's "Messages" folders): the runner every route that reads them
// goes through.
namespace zc::folders {

// One message file a folder's listing holds. Only its folder's place is
// kept, not the folder's path: a folder may list a great many.
struct ListedFile {
  size_t DirIndex = 0;  // its folder's place among those given
  std::string Name;
  // Its stamp when it was listed; zero when it could not be looked up (it
  // is read all the same, so that its error is told).
  util::FileStamp Stamp;
};

// What one message file came to.
struct FileOutcome {
  // For the writer: a row, or the note of a message that could not become
  // one (it counts as skipped).
  std::optional<ingest::Prepared> Item;
  // A note about a message that is stored all the same, or about a file
  // that held no message.
  std::string Note;
  // The file is done with for as long as it stays as it is: its stamp is
  // marked in the store, in the transaction of a batch that holds its row.
  bool Done = false;
  // The file could not be read: the folder is not read whole.
  std::string Unreadable;
};

// What a route decides about its message folders.
struct MessageFolderHook {
  // Bytes read of a file at most.
  size_t Cap = 0;
  // Whether the file `name` of a listing is a message file; `names` holds
  // every file name of the listing. Empty takes every file.
  std::function<bool(const std::string& name, const std::unordered_set<std::string>& names)> IsMessage;
  // Removes from `files` (those of folder `dir`) the ones collected before,
  // which are neither read nor hashed again. Its error (the store's) ends
  // the run.
  std::function<ErrorOr<void>(const std::string& dir, std::vector<ListedFile>& files)> DropKnown;
  // What file `f` (at `path`), read settled (no program is still writing
  // it), comes to, also one with no bytes. Runs on the reading thread: it
  // must not touch the store or the sink's counts.
  std::function<FileOutcome(const ListedFile& f, const std::string& path, MessageFile& raw)> Read;
  // What a file that could not be read comes to (not one that is gone or
  // is no regular file: that is passed over). Reading thread, as Read.
  std::function<FileOutcome(const ListedFile& f, const Error& err)> ReadFailed;
};

// How the folders of one ReadMessageFolders went.
struct FoldersRead {
  // Message files left for the next run: they were still being written.
  int64_t Left = 0;
  // The first folder that could not be listed ("list <dir>: <cause>"), or
  // the first file read's Unreadable.
  std::string Unreadable;
};

// Reads the message files of `dirs` (in order; one that does not exist
// holds nothing) into `sink`: files that are regular (links are never
// followed) and IsMessage, less those DropKnown removes, are read, framed
// and parsed on a second thread ahead of the writer, a few thousand at a
// time; a file still being written is left for the next run and counted.
// The marks of files done with are written with a later batch (at the
// latest the last), so a mark is never stored without its file's row.
// `last` runs in the transaction of the last batch, after those marks,
// given what is known of the folders by then. Returns the writer's or the
// store's first error, which ends the run at once.
ErrorOr<FoldersRead> ReadMessageFolders(
    ingest::Sink& sink, const std::vector<std::string>& dirs, const MessageFolderHook& hook,
    const std::function<ErrorOr<void>(const FoldersRead&, store::Tx&)>& last = {});

// The content hash of a message file read: from the bytes in hand when
// they are the whole file, else read again from the file; "unhashed" when
// that fails.
std::string FileHash(const MessageFile& raw, const std::string& path);

}  // namespace zc::folders
