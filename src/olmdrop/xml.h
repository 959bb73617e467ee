#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Reading the XML file of one archived message, as it streams out of the
// archive. The reader keeps no document: it collects the fields of each
// <email> element and hands the element over when it closes.
namespace zc::olmdrop {

// The fields of one <email> element, as stored (text already unescaped by
// the XML reader, so valid UTF-8). Absent fields are empty.
struct Item {
  std::string Subject;       // OPFMessageCopySubject
  std::string MessageID;     // OPFMessageCopyMessageID
  std::string SentTime;      // OPFMessageCopySentTime
  std::string ReceivedTime;  // OPFMessageCopyReceivedTime
  std::string Body;          // OPFMessageCopyBody
  std::string HTMLBody;      // OPFMessageCopyHTMLBody
  std::string HasHTML;       // OPFMessageGetHasHTML, a number such as "1E0"
  std::string IsOutgoing;    // OPFMessageIsOutgoing, a number such as "0E0"
  // The address attribute of each <emailAddress> of the address lists.
  std::vector<std::string> From, Sender, To, Cc;
  // The name attribute of each <messageAttachment>, empty ones included.
  std::vector<std::string> AttachmentNames;
};

// Bounds on one message file. Past MaxBytes or MaxDepth the file is given
// up; a text field keeps its first MaxText bytes (the cut may fall inside a
// character) and the rest is read through.
struct Limits {
  size_t MaxBytes = 64 << 20;
  int MaxDepth = 32;
  size_t MaxText = 2 << 20;
  size_t MaxListed = 10000;  // addresses per list, attachments per message
  size_t MaxItems = 100;     // <email> elements per file
};

// A push reader of one message file. The file's bytes are fed in pieces;
// each <email> element that has closed is waiting in Items(). A document
// type declaration is refused, so no entity is ever defined or expanded
// and nothing outside the file is loaded; only the five predefined
// entities and character references are read.
class MessageReader {
 public:
  explicit MessageReader(const Limits& limits = {});
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Reads the next piece; `last` marks the end of the file. After an
  // error the reader takes nothing more. Errors: "<what the XML parser
  // says> at line <n>", "document type declarations are not read",
  // "nested deeper than <n> elements", "larger than <n> bytes",
  // "more than <n> email elements".
  ErrorOr<void> Feed(std::string_view piece, bool last);

  // The <email> elements read so far and not yet taken, in file order.
  std::deque<Item>& Items();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace zc::olmdrop
