#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/writer.h"
#include "store/store.h"
#include "tbdrop/collect_stores.h"
#include "tbdrop/discover.h"
#include "util/error.h"
#include "util/files.h"

// Collecting: the sequence every route into the store follows. Open the
// store, register the source, begin a run, let one reader feed the store,
// finish the run with its status. The commands and the guided run call it;
// the readers below it only read.
namespace zc::collect {

// What a route registers its sources and records its runs under: the
// prefix of the source ids and run inputs it derives, and the kind, channel
// and display name of a source it registers.
struct Route {
  std::string Prefix;
  std::string Kind;
  std::string Channel;
  std::string DisplayName;
};

// The kinds the routes of the mail programs register by default.
inline constexpr char kThunderbirdKind[] = "thunderbird";
inline constexpr char kAppleMailKind[] = "applemail";

// The route of the mail Thunderbird keeps, for sources of kind `kind`:
// "thunderbird:", "local-store", "Thunderbird bridge".
Route ThunderbirdRoute(std::string kind = kThunderbirdKind);
// The route of the mail Apple Mail keeps, for sources of kind `kind`:
// "applemail:", "local-store", "Apple Mail bridge".
Route AppleMailRoute(std::string kind = kAppleMailKind);
// The route of a dropped export file of kind `kind`: the prefix is the
// kind and ":", the channel "file-drop", and a new source is named
// `display_name`.
Route DropRoute(std::string kind, std::string display_name);

// The store file: `db_flag` when not empty, with a leading "~/" standing
// for the home folder (HOME) as in a shell, else the default path. Error
// "$HOME is not defined" when "~" needs HOME and it is not set.
ErrorOr<std::string> StorePath(const std::string& db_flag);

// The --source value when given, else the route's prefix and the first
// self address in lower case. Error "pass --source, or --self so the
// source id can be derived" when neither is there.
ErrorOr<std::string> SourceID(const std::string& source_flag, const Route& route,
                              const std::vector<std::string>& self_addrs);

// An error unless `path` names a regular file (after symbolic links):
// "cannot read <path>: <cause>" when it cannot be looked up, "<path> is not
// a regular file: ..." for a pipe, device or folder. It only looks, so a
// FIFO cannot block here. Call it before anything is opened: every input
// is read twice (once for its hash, once for its messages), which a pipe
// cannot give.
ErrorOr<void> RequireRegularFile(const std::string& path);

// An open store with the source that is being collected.
struct Collection {
  store::Store st;
  std::string source_id;
  std::set<std::string> own;  // the source's own addresses
  bool new_source = false;    // registered by this collection
  bool new_store = false;     // the store file was made (or was empty) for it
  bool new_folder = false;    // so was the folder that holds it
};

// Registers (with the route's kind, channel and display name) or checks
// the source in the open store `st`. The error is EnsureSource's,
// unchanged.
ErrorOr<Collection> Register(store::Store st, const std::string& source_id, const Route& route,
                             const std::vector<std::string>& self_addrs);

// True when `path` is the store file of `c` itself (the same file, under
// whatever name).
bool IsStoreFile(const Collection& c, const std::string& path);

// Reads messages into the sink of a run, through writers, counting into its
// Result. An error it returns leaves no batch open.
using Reader = std::function<ErrorOr<void>(ingest::Sink&)>;

// A run's last step for its input as a whole: runs in the transaction of
// the run's last batch (ingest::Sink::Last), given the run's counts so far.
using LastStep = std::function<ErrorOr<void>(const ingest::Result&, store::Tx&)>;

// `read` for one input file `path`: when the file is not empty but the
// reader found no message in it (a text file, a photo), fails with
// "no messages found in <base name>", so the run is "failed". An empty
// file is an export with nothing in it yet, not an error.
Reader RefusingEmptyFile(const std::string& path, Reader read);

// Whether `err` is RefusingEmptyFile's error.
bool IsNothingFound(const Error& err);

// How one collecting run went.
struct RunOutcome {
  ingest::Result Res;
  std::vector<ingest::FolderResult> Folders;  // the folders the reader read, in its order
  std::optional<Error> ReadErr;               // the reader failed; the run is recorded as "failed"
  std::optional<Error> FinishErr;             // the run record could not be finished
};

// Begins a run with `input_ref`, runs `read` with the run's sink (made over
// the collection's store, source and own addresses, `progress`, and `last`
// as its last step) and finishes the run: "failed" with the reader's error,
// else "partial" when messages were skipped or noted, else "ok". Only
// BeginRun's error is returned (unchanged); the others come back in the
// outcome.
//
// SIGINT, SIGTERM and SIGHUP stop the reader between messages (the open
// batch is rolled back); the run is then finished as "failed" with the
// error "interrupted", which comes back as ReadErr; a signal before the run
// began gives the error "interrupted". A signal that comes after the last
// message lets the run finish as usual. Either way the caller checks
// util::Interrupted() and stops the process.
ErrorOr<RunOutcome> Run(Collection& c, const std::string& input_ref, const Reader& read,
                        const ingest::Progress& progress, const LastStep& last = {});

// A dropped input file and its mark in the collection's source: the mark
// lets a later drop of the same file, unchanged since (same file, size,
// modification and change time), end at once without reading or hashing
// it. It is the source's and the file's, by the file's absolute path.
class DroppedFile {
 public:
  // Looks the mark of `path` up. Errors: "read mark: <store error>".
  static ErrorOr<DroppedFile> Look(Collection& c, const std::string& path);

  // The file is unchanged since a run that read it whole and cleanly, and
  // is not the store itself.
  bool Unchanged() const { return unchanged_; }
  // Forgets the mark before a run that reads the file, so that one that
  // does not end well leaves none to trust. Errors: "forget mark: ...".
  ErrorOr<void> Forget();
  // The last step of a run that reads the file, whose content hash is
  // `hash`: writes the file's mark when the run noted nothing, skipped
  // nothing, and the file did not change since it was looked up.
  LastStep MarkWhenClean(std::string hash) const;

 private:
  DroppedFile(Collection& c, std::string path, std::string mark_path, std::optional<util::FileStamp> stamp,
              bool marked, bool unchanged);
  Collection* c_;
  std::string path_;
  std::string mark_path_;
  std::optional<util::FileStamp> stamp_;
  bool marked_;
  bool unchanged_;
};

// Undoes what a drop of `file` that found no message made, so that the
// next drop of it says again that it holds no message: a store that was
// not there before goes (with a folder made for it) when no other process
// has opened it meanwhile and it holds no message; else a source the drop
// registered goes, if it holds nothing; else the file's mark is forgotten.
void UndoEmptyDrop(Collection& c, const std::string& file);

// What a collection that failed before its run began leaves behind: a run
// of its source finished at once as "failed" with `error`.
struct FailedRun {
  std::string DB;  // the store file
  std::string SourceID;
  Route Via;  // with Self, registers a new source
  std::vector<std::string> Self;
  std::string InputRef;
  std::string Error;
};

// Opens the store (making it when there is none), registers the source
// when it is new and has self addresses, records the failed run and closes
// the store. Errors are the store's own.
ErrorOr<void> RecordFailedRun(const FailedRun& run);

// The run id of the Thunderbird route for `profiles`: "thunderbird:" and
// the profile directories joined with ";", made valid UTF-8.
std::string ThunderbirdInputRef(const std::vector<tbdrop::Profile>& profiles);

// The Thunderbird route's reader of `profiles` (which must outlive it): one
// folder result per folder store.
Reader ThunderbirdReader(const std::vector<tbdrop::Profile>& profiles);

// One report line of a folder store, as the commands and the guided run
// print it: the mark, the folder (escaped, padded to 40 code points) and
// the outcome:
//   "· <folder> excluded (<reason>)"
//   "✗ <folder> open failed: <error>"
//   "✓ <folder> +<new rows of this store> messages"
std::string FolderLine(const ingest::FolderResult& s);
// The same line from its parts.
std::string FolderLine(std::string_view mark, std::string_view folder, std::string_view outcome);

// Lets the allocator hand large buffers back to the system, so memory stays
// flat over a long collection.
void TuneAllocator();

}  // namespace zc::collect
