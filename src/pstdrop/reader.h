#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// What the import asks of a reader of Outlook data files. The libpff reader
// (pff.h) is the real one; tests give their own.
namespace zc::pstdrop {

// The properties of one e-mail item that the import maps, decoded to valid
// UTF-8. A property the item lacks is empty text, or 0 for a time.
struct Props {
  std::string TransportHeaders;  // the stored RFC 5322 header block
  std::string Subject;           // without the format's prefix marker
  std::string SenderEmail;
  std::string InternetMessageID;
  std::string DisplayTo;
  std::string DisplayCc;
  int64_t DeliveryTime = 0;  // FILETIME: 100-ns ticks since 1601
  int64_t SubmitTime = 0;    // FILETIME
  std::string ConversationTopic;
  std::string InternetReferences;
  std::string InReplyTo;
  std::string Body;
  std::string BodyHTML;
  // Each attachment's long file name, or its short one; nameless
  // attachments are left out.
  std::vector<std::string> AttachmentNames;
};

// The items of one folder, in the reader's order.
class ItemCursor {
 public:
  virtual ~ItemCursor() = default;
  // Moves to the next item. False at the end; Err() then tells whether an
  // unreadable item or table ended the folder early.
  virtual bool Next() = 0;
  virtual const std::optional<Error>& Err() const = 0;
  // The node identifier of the current item.
  virtual uint32_t NID() const = 0;
  // The current item's message class; nothing when it has none or it
  // cannot be read.
  virtual std::optional<std::string> Class() = 0;
  // The current item's e-mail properties. Errors are the reader's own,
  // for an item whose properties cannot be read.
  virtual ErrorOr<Props> Read() = 0;
};

// One folder of the hierarchy.
class Folder {
 public:
  virtual ~Folder() = default;
  // The display name as stored (empty for the root).
  virtual const std::string& Name() const = 0;
  // The folder's items; null when the folder has no messages (none
  // counted, or a search folder). Errors are real failures to list them.
  virtual ErrorOr<std::unique_ptr<ItemCursor>> Items() = 0;
};

using FolderVisit = std::function<ErrorOr<void>(Folder&)>;

// An open data file.
class Pst {
 public:
  virtual ~Pst() = default;
  // Passes every folder to `visit` once, the root first, parents before
  // their subfolders. An error from `visit` stops the walk and is returned
  // as it is; a hierarchy that cannot be read ends it with the reader's
  // error.
  virtual ErrorOr<void> Walk(const FolderVisit& visit) = 0;
};

// Text in a Windows code page (the numbers of PidTagInternetCodepage and
// PidTagMessageCodepage) as valid UTF-8. Code page 0 and code pages without
// a decoder are read as UTF-8; bytes that do not decode become U+FFFD.
std::string DecodeCodepage(std::string_view bytes, uint32_t codepage);

// `s` (valid UTF-8) without the format's subject prefix marker: when the
// first character is U+0001, it and the character after it.
std::string StripSubjectMarker(std::string s);

}  // namespace zc::pstdrop
