#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store.h"
#include "util/error.h"

// Finding messages again: the store's full-text index, ranked, with the
// substring matches the index cannot give.
namespace zc::store {

struct SearchQuery {
  // Each word is matched as typed: as one phrase of the index (an address,
  // a word with quotes or punctuation included), or by substring when the
  // index cannot find it (text in a script written without spaces, a word
  // of punctuation only). A message matches when every word is found in
  // its subject, body or sender, or in its attachment names.
  std::vector<std::string> Words;
  // The words, joined by spaces, are one query in the index's own syntax
  // (AND, OR, NEAR, prefix*, column filters); nothing else is matched.
  bool Raw = false;
  std::string SourceID;  // only this source's messages when not empty
  int64_t Limit = 20;    // at most this many hits; 0 means all
};

// One message found: its row as stored, and its rank (bm25 of the index;
// lower is better; 0 for a message found by substring alone).
struct Hit {
  std::string ID;
  std::string SourceID;
  std::string Direction;
  std::string TS;
  std::string From;
  std::string ToAddrs;  // the stored JSON lists, as stored
  std::string CcAddrs;
  std::string Subject;
  std::string BodyText;
  std::string ThreadKey;
  int64_t HasAttachments = 0;
  std::string AttachmentNames;
  std::string RawRef;
  std::string CollectedAt;
  double Rank = 0;
};

// Whether `word` is matched by substring rather than through the index:
// it holds a character of a script written without spaces between words
// (Chinese, Japanese, Thai, …), which the index keeps whole with its
// neighbours as one token, or it has no character the index keeps at all.
bool MatchedBySubstring(const std::string& word);

// Runs the query and hands each hit to `each`, best first and, among
// equals, newest first. Only reads. Errors are the database's own (for a
// raw query, the index's message on its syntax).
ErrorOr<void> Search(Store& store, const SearchQuery& query, const std::function<void(const Hit&)>& each);

}  // namespace zc::store
