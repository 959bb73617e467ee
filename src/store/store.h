#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/sqlite.h"
#include "util/error.h"
#include "util/files.h"

// The store: the one SQLite file (orvel.db) every route writes into and the
// extension reads. This module owns its schema and upgrades, the sources,
// the message rows, the run records, the marks and the status summary;
// nothing else issues SQL.
namespace zc::store {

// The open store: one connection to the orvel.db file.
struct Store {
  Db DB;             // the single connection; transactions are begun on it
  std::string Path;  // exactly as passed to Open
  // Opened by OpenReadOnly: closing only lets the file go.
  bool ReadOnly = false;

  Store() = default;
  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  ~Store();

  // Folds the write-ahead log back into the file, leaves WAL mode (so no
  // -wal/-shm file stays beside the store) and closes the connection.
  // Returns what closing the connection returns, or, when another program
  // holds the file open so that it stays in WAL mode, an error that says
  // so (the connection is closed all the same).
  ErrorOr<void> Close();
};

// Closes every store this process opened for writing and has not closed,
// for a process that is about to end on an error or a signal, wherever its
// work stood: the statements still running are ended, an open transaction
// (a batch not yet committed) is rolled back, and each store is closed as
// Close does, so it is left as one file the extension can read. Returns the
// errors of the stores that could not be left so. The Store objects still
// name their connections afterwards: the process must end without using
// or destroying them.
std::vector<Error> CloseEveryOpenStore();

// Whether the store file at `path` was left in write-ahead-log mode by a
// process that is gone: its header says WAL mode and no process holds a
// lock on it or on its -shm file (every connection does while it is open,
// so a live collector is never taken for a dead one). Reads the file's
// header and asks for locks; opens no database and writes nothing.
bool LeftInWalMode(const std::string& path);

// Whether another process has the store at `path` open (it holds SQLite's
// locks on it); this process's own connections do not count.
bool OpenElsewhere(const std::string& path);

// True when the file at `path` begins with SQLite's 16-byte header (a
// store, a copy of one, or any other SQLite database); false when it does
// not or cannot be read.
bool HasDatabaseHeader(const std::string& path);

// The lines that say so, for status and doctor (each to be indented and
// ended by the caller).
inline constexpr char kLeftInWalMode[] =
    "⚠ store left in write-ahead-log mode by a collection that did not end;";
inline constexpr char kLeftInWalModeHint[] = "  the extension cannot read it until the next drop closes it";

// ~/Library/Application Support/Zelvar/orvel.db; fails with
// "$HOME is not defined" when HOME is unset or empty. Creates nothing.
ErrorOr<std::string> DefaultDBPath();

// The page size of a store this program creates, in bytes.
inline constexpr int kPageSize = 32768;

// Creates the folder (0755) if need be, opens or creates the database with
// busy timeout 5000 ms, WAL and synchronous NORMAL, and applies the schema.
// A new store gets pages of kPageSize; an existing one keeps its own.
// Errors: "create store dir: ...", "apply schema: ...".
// Refuses, with "<path> is not a Zelvar store" and without changing a
// byte of it, a file that is not an SQLite database or a database that
// holds anything but no schema version row of this program.
ErrorOr<Store> Open(const std::string& path);

// Opens an existing store for reading only: no folder or file is created,
// no setting or schema is written, so it works on a read-only file and
// does not wait behind a writer in WAL mode. Refuses what Open refuses,
// and a database with nothing in it. Errors are SQLite's own.
ErrorOr<Store> OpenReadOnly(const std::string& path);

// Whether `err` (or a cause of it) says the file is not a Zelvar store.
bool IsNotAStore(const Error& err);

// One message ready to be stored.
struct Message {
  std::string SourceID;
  std::string Direction;  // "in" or "out"
  std::string TS;
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string Subject;
  std::string BodyText;
  std::string ThreadKey;
  bool HasAttachments = false;
  std::vector<std::string> AttachmentNames;
  std::string RawRef;
  std::string MessageID;  // not stored; enters the id only

  // SHA-256 over source id, Message-ID (or a content key) and time, as 64
  // lower-case hexadecimal digits.
  std::string ID() const;
};

// An open transaction on the store's connection. Rolls back on destruction
// unless committed. Move-only.
class Tx {
 public:
  // Runs BEGIN. Errors are the database's own.
  static ErrorOr<Tx> Begin(Store& store);
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  ErrorOr<void> Commit();
  // Rolls back; errors are ignored. Safe to call twice.
  void Rollback();
  Store& store() const { return *store_; }

 private:
  explicit Tx(Store* store) : store_(store) {}
  Store* store_ = nullptr;
  bool active_ = false;
};

// Registers the source or checks it; returns the effective self addresses.
ErrorOr<std::vector<std::string>> EnsureSource(Store& store, const std::string& source_id,
                                               const std::string& kind, const std::string& channel,
                                               const std::string& display_name,
                                               const std::vector<std::string>& self_addrs);

// Starts a run record; returns its run_id, which the collecting writer is
// handed so each batch records the counts so far.
ErrorOr<int64_t> BeginRun(Store& store, const std::string& source_id, const std::string& input_ref);

// Writes the counts committed so far into a run that is still open, inside
// `tx`, so that the run shows them even when the process dies before
// FinishRun.
ErrorOr<void> RecordRunCounts(Tx& tx, int64_t run_id, int64_t messages_new, int64_t messages_dup);

// The longest error text a run record keeps, in bytes (before the "…"
// that marks a cut).
inline constexpr size_t kRunErrorBytes = 1024;

// Whether the collector that began a run is gone: process `pid` no longer
// exists, or it belonged to an earlier boot than `boot_id` names.
bool RunOwnerGone(int64_t pid, const std::string& boot_id);

// Whether the store holds the source `source_id`. Errors are the
// database's.
ErrorOr<bool> HasSource(Store& store, const std::string& source_id);

// Removes the source `source_id` with its marks and figures when it holds
// no message (a source registered by a run that found nothing); a source
// with messages is left as it is. Its run records stay. Errors are the
// database's.
ErrorOr<void> RemoveEmptySource(Store& store, const std::string& source_id);

// Closes every run left open by a collector that no longer runs (its
// process is gone, or the machine was restarted since) as "failed" with the
// error "interrupted". Runs begun by an older version, which left no trace
// of their process, are left as they are. Returns the number closed, or
// the database's error.
ErrorOr<int64_t> CloseAbandonedRuns(Store& store);

// The process id of a collector that is running on this store now (a run
// still open whose process is alive on this boot), or nothing. Only reads,
// so it works on a store opened read-only. Errors are the database's own.
ErrorOr<std::optional<int64_t>> LiveCollector(Store& store);

// The self addresses the store holds for `source_id`: nothing when the
// source is not registered, an empty list when it has none on record.
// Errors are the database's own.
ErrorOr<std::optional<std::vector<std::string>>> SourceSelfAddrs(Store& store, const std::string& source_id);

// How long finishing a run waits for another writer's lock: longer than a
// batch waits, so a run whose batch gave up on the lock is still recorded.
inline constexpr int kFinishWaitMillis = 30000;

// Finishes a run record, waiting up to kFinishWaitMillis for a lock. The error text is stored as valid UTF-8
// (U+FFFD for each byte that is not), with control characters written as util::Shown writes them, and cut to
// kRunErrorBytes; empty text is stored as NULL.
ErrorOr<void> FinishRun(Store& store, int64_t run_id, int64_t messages_new, int64_t messages_dup,
                        const std::string& status, const std::string& error_text);

// Store summary.
struct SourceStatus {
  std::string SourceID;
  std::string Kind;
  std::string Channel;
  int64_t In = 0;
  int64_t Out = 0;
  std::string FirstTS;
  std::string LastTS;
  int64_t Threads = 0;
  std::string LastRunAt;
  // ok, partial, failed; "running" for a run not finished, "interrupted"
  // for one whose collector is gone (a later collection records it as
  // failed).
  std::string LastRunOK;
  std::vector<std::string> SelfAddrs;  // the source's own addresses, as stored
  std::string LastRunError;            // the last run's error text, or empty
};

struct Status {
  std::string Path;
  int64_t Messages = 0;
  int64_t FTSRows = 0;
  std::vector<SourceStatus> Sources;
  int64_t SizeBytes = 0;      // the file and its write-ahead log, on disk
  std::string SchemaVersion;  // as recorded in the store
};

// Reads the summary. When stepping through the per-source rows fails midway,
// `partial` (if given) receives what was gathered before the error.
ErrorOr<Status> ReadStatus(Store& store, Status* partial = nullptr);

}  // namespace zc::store

namespace zc::store {

// The newest run record of one source.
struct RunRecord {
  std::string StartedAt;
  std::string FinishedAt;  // empty while running or when it never finished
  // ok, partial, failed; empty while running; "interrupted" when it was
  // never finished and its collector is gone
  std::string Status;
  int64_t New = 0;
  int64_t Dup = 0;
  std::string Error;
};

// The newest run of `source_id`, or nothing when it has none. Errors are
// the database's own.
ErrorOr<std::optional<RunRecord>> LastRun(Store& store, const std::string& source_id);

}  // namespace zc::store

namespace zc::store {

// What was collected from one mail store on disk (a folder file, a maildir
// or mailbox folder, a dropped file) into one source.
struct Mark {
  std::string Path;
  int64_t Device = 0;
  int64_t Inode = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t EndOffset = -1;  // mbox: where the last collected message ended; -1 when not kept
  std::string PrefixHash;  // mbox: SHA-256 of the bytes before EndOffset
  int64_t CtimeNs = -1;    // change time, nanoseconds since 1970; -1 when not known (never trusted)
};

// True when `stamp` is the file that `mark` describes, as it was then: the
// same device, inode, size, modification and change time. A mark whose
// change time is not known is never taken for unchanged.
bool Unchanged(const Mark& mark, const util::FileStamp& stamp);

// The mark of the file or folder at `path` as `stamp` describes it, with no
// end offset.
Mark StampMark(const std::string& path, const util::FileStamp& stamp);

// The mark of the file at `path` read to its end while `stamp` described
// it, its SHA-256 being `hash`: its end is where its last message ended.
Mark WholeFileMark(const std::string& path, const util::FileStamp& stamp, const std::string& hash);

// The mark of `path` in `source_id`, or nothing. Errors are the database's.
ErrorOr<std::optional<Mark>> ReadMark(Store& store, const std::string& source_id, const std::string& path);

// Forgets the mark of `path` in `source_id`, before the store is read: a run
// that does not end well leaves no mark to trust.
ErrorOr<void> ForgetMark(Store& store, const std::string& source_id, const std::string& path);

// Writes the mark inside `tx`, the transaction of the store's last batch.
ErrorOr<void> WriteMark(Tx& tx, const std::string& source_id, const Mark& mark);

// The marks of `source_id` whose path lies below folder `dir` (at any
// depth), found through the marks' index, so a route that marks one file at
// a time can look up a folder's files without holding every mark of the
// source. Errors are the database's.
ErrorOr<std::vector<Mark>> MarksIn(Store& store, const std::string& source_id, const std::string& dir);

// WriteMark for each of `marks`, with one statement.
ErrorOr<void> WriteMarks(Tx& tx, const std::string& source_id, const std::vector<Mark>& marks);

// What follows `marker` in the raw references of the messages of
// `source_id` that contain it: the names of the message files a route
// stored, so a later run neither reads nor hashes them again. Errors are
// the database's.
ErrorOr<std::unordered_set<std::string>> RawRefNames(Store& store, const std::string& source_id,
                                                     const std::string& marker);

}  // namespace zc::store

namespace zc::store {

// The highest rowid of the messages (0 when there is none): the messages a
// run stores after reading it have higher ones.
ErrorOr<int64_t> LastMessageRowid(Store& store);

// How many of the messages a run stored into a source are there already in
// another one: the same time, sender and subject under another source id.
struct Overlap {
  std::string SourceID;  // the other source holding most of them; empty when none
  int64_t Matched = 0;   // messages checked that it holds too
  int64_t Checked = 0;   // messages checked
};

// Looks at the first `limit` messages of `source_id` stored after
// `after_rowid` (LastMessageRowid before the run). Each one costs a look-up
// in the index of times, so a bounded sample keeps this quick on any store.
// Errors are the database's.
ErrorOr<Overlap> OtherSourceOverlap(Store& store, const std::string& source_id, int64_t after_rowid,
                                    int64_t limit);

}  // namespace zc::store
