#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "store/sqlite.h"

// The SQLite files the Mac keeps beside the mail (the account list, Mail's
// message index). They belong to programs that may have them open and
// write them while a run reads: they are opened read only, never waited on
// for more than a moment, and their tables are checked before they are
// trusted, since their layout changes between releases without notice.
namespace zc::applemail {

// Opens `path` read only, with a short wait on a writer's lock; when that
// cannot read it (a lock held on, a folder the shared-memory file cannot
// be made in), once more as a file nobody writes. Null when neither reads.
store::Db OpenForeignDB(const std::string& path);

// The columns of table `table` of `db`; empty when there is no such table.
std::set<std::string> ColumnsOf(sqlite3* db, const std::string& table);

// The message number in the name of a message file ("123.emlx",
// "123.partial.emlx"), or -1.
int64_t MessageNumber(std::string_view base);

// What Apple Mail's "Envelope Index" says of a message's deleted state.
class EnvelopeIndex {
 public:
  EnvelopeIndex() = default;
  // The index of library folder `root` (MailData/Envelope Index). One
  // that cannot be opened, or lacks the tables and columns read here,
  // reads as absent.
  explicit EnvelopeIndex(const std::string& root);

  bool Usable() const { return st_ != nullptr; }

  // Whether the index marks message number `number` deleted, the message
  // read from its file having subject `subject`. False when the index is
  // absent, has no such message, or its subject for that number is not
  // `subject`'s (the number is then not the file's message).
  bool Deleted(int64_t number, std::string_view subject);

 private:
  store::Db db_;
  store::Stmt st_;
};

}  // namespace zc::applemail
