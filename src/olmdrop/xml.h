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
// the XML reader, so valid UTF-8). Absent fields are empty. Both forms
// Outlook wrote are read: the address of an <emailAddress> and the name of
// a <messageAttachment> as an attribute or as a child element's text, a
// sender address as the field's own text, and element names with or
// without a namespace prefix.
struct Item {
  std::string Subject;       // OPFMessageCopySubject
  std::string MessageID;     // OPFMessageCopyMessageID
  std::string InReplyTo;     // OPFMessageCopyInReplyTo, ids without brackets
  std::string References;    // OPFMessageCopyReferences, ids without brackets
  std::string Source;        // OPFMessageCopySource, the raw message
  std::string SentTime;      // OPFMessageCopySentTime
  std::string ReceivedTime;  // OPFMessageCopyReceivedTime
  std::string Body;          // OPFMessageCopyBody
  std::string HTMLBody;      // OPFMessageCopyHTMLBody
  std::string HasHTML;       // OPFMessageGetHasHTML, a number such as "1E0"
  std::string IsOutgoing;    // OPFMessageIsOutgoing, a number such as "0E0"
  // The address attribute of each <emailAddress> of the address lists.
  std::vector<std::string> From, Sender, To, Cc;
  // The name of each <messageAttachment>, empty ones included.
  std::vector<std::string> AttachmentNames;
  // What of the fields was cut to the bounds ("subject cut to 65536
  // bytes", ...), the first such cut; empty when nothing was.
  std::string Cut;
};

// Bounds on one message file. Past MaxBytes or MaxDepth the file is given
// up. A field keeps what fits its bound, cut before a character that would
// not fit whole, and the rest is read through; the cut is told in
// Item::Cut.
struct Limits {
  size_t MaxBytes = 64 << 20;
  int MaxDepth = 32;
  size_t MaxText = 2 << 20;     // a body
  size_t MaxSource = 64 << 20;  // the raw message
  size_t MaxShort = 64 << 10;   // subject, ids, references, times, numbers
  size_t MaxAddress = 1 << 10;  // one address or attachment name
  size_t MaxListed = 10000;     // addresses per list, attachments per message
  size_t MaxItems = 100;        // <email> elements per file
  // An attribute value keeps its first MaxAttribute bytes before the XML
  // parser sees it (the parser holds a whole tag in memory, and reads a
  // tag that arrives in many pieces again with each piece); a tag, comment
  // or other markup longer than MaxMarkup after that gives the file up.
  size_t MaxAttribute = 64 << 10;
  size_t MaxMarkup = 1 << 20;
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
  // "more than <n> email elements", "markup longer than <n>".
  ErrorOr<void> Feed(std::string_view piece, bool last);

  // The <email> elements read so far and not yet taken, in file order.
  std::deque<Item>& Items();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace zc::olmdrop
