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

  // Folds the write-ahead log back into the file, leaves WAL mode (so no
  // -wal/-shm file stays beside the store) and closes the connection.
  // Returns what closing the connection returns.
  ErrorOr<void> Close();
};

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

// Closes every run left open by a collector that no longer runs (its
// process is gone, or the machine was restarted since) as "failed" with the
// error "interrupted". Runs begun by an older version, which left no trace
// of their process, are left as they are. Returns the number closed, or
// the database's error.
ErrorOr<int64_t> CloseAbandonedRuns(Store& store);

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
  std::string Status;      // ok, partial, failed; empty while running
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
};

// True when `stamp` is the file that `mark` describes, as it was then.
bool Unchanged(const Mark& mark, const util::FileStamp& stamp);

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
