#include "olmdrop/xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

namespace zc::olmdrop {

struct MessageReader::State {
  XML_Parser p = nullptr;
  Limits lim;
  size_t fed = 0;
  int depth = 0;
  int email_depth = 0;  // depth of the open <email>; 0 outside one
  size_t emails = 0;    // <email> elements begun
  Item cur;
  std::string* text = nullptr;               // the text field being read
  std::vector<std::string>* list = nullptr;  // the address list being read
  bool attachments = false;                  // inside the attachment list
  std::optional<Error> stopped;
  bool failed = false;
  std::deque<Item> items;
};

namespace {

using State = MessageReader::State;

void stop(State& s, std::string why) {
  if (s.stopped) return;
  s.stopped = Error(std::move(why));
  XML_StopParser(s.p, XML_FALSE);
}

const char* attr(const XML_Char** attrs, std::string_view name) {
  for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    if (name == attrs[i]) return attrs[i + 1];
  }
  return nullptr;
}

// Points the reader at the member of `item` that field element `name` fills.
void openField(State& s, std::string_view name) {
  Item& it = s.cur;
  if (name == "OPFMessageCopySubject") {
    s.text = &it.Subject;
  } else if (name == "OPFMessageCopyMessageID") {
    s.text = &it.MessageID;
  } else if (name == "OPFMessageCopySentTime") {
    s.text = &it.SentTime;
  } else if (name == "OPFMessageCopyReceivedTime") {
    s.text = &it.ReceivedTime;
  } else if (name == "OPFMessageCopyBody") {
    s.text = &it.Body;
  } else if (name == "OPFMessageCopyHTMLBody") {
    s.text = &it.HTMLBody;
  } else if (name == "OPFMessageGetHasHTML") {
    s.text = &it.HasHTML;
  } else if (name == "OPFMessageIsOutgoing") {
    s.text = &it.IsOutgoing;
  } else if (name == "OPFMessageCopyFromAddresses") {
    s.list = &it.From;
  } else if (name == "OPFMessageCopySenderAddress") {
    s.list = &it.Sender;
  } else if (name == "OPFMessageCopyToAddresses") {
    s.list = &it.To;
  } else if (name == "OPFMessageCopyCCAddresses") {
    s.list = &it.Cc;
  } else if (name == "OPFMessageCopyAttachmentList") {
    s.attachments = true;
  }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  State& s = *static_cast<State*>(data);
  if (s.stopped) return;
  if (++s.depth > s.lim.MaxDepth) {
    stop(s, "nested deeper than " + std::to_string(s.lim.MaxDepth) + " elements");
    return;
  }
  const std::string_view n = name;
  if (s.email_depth == 0) {
    if (n == "email") {
      if (++s.emails > s.lim.MaxItems) {
        stop(s, "more than " + std::to_string(s.lim.MaxItems) + " email elements");
        return;
      }
      s.email_depth = s.depth;
      s.cur = Item{};
    }
    return;
  }
  if (s.depth == s.email_depth + 1) {
    openField(s, n);
    return;
  }
  if (s.depth != s.email_depth + 2) return;
  if (s.list != nullptr && n == "emailAddress") {
    const char* a = attr(attrs, "OPFContactEmailAddressAddress");
    if (a != nullptr && s.list->size() < s.lim.MaxListed) s.list->emplace_back(a);
  } else if (s.attachments && n == "messageAttachment") {
    const char* a = attr(attrs, "OPFAttachmentName");
    if (s.cur.AttachmentNames.size() < s.lim.MaxListed) s.cur.AttachmentNames.emplace_back(a ? a : "");
  }
}

void XMLCALL onEnd(void* data, const XML_Char* /*name*/) {
  State& s = *static_cast<State*>(data);
  if (s.stopped) return;
  if (s.email_depth != 0) {
    if (s.depth == s.email_depth) {
      s.items.push_back(std::move(s.cur));
      s.cur = Item{};
      s.email_depth = 0;
    } else if (s.depth == s.email_depth + 1) {
      s.text = nullptr;
      s.list = nullptr;
      s.attachments = false;
    }
  }
  --s.depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int len) {
  State& s = *static_cast<State*>(data);
  if (s.stopped || s.text == nullptr || s.depth != s.email_depth + 1 || len <= 0) return;
  const size_t room = s.lim.MaxText - std::min(s.lim.MaxText, s.text->size());
  s.text->append(text, std::min(room, static_cast<size_t>(len)));
}

// Message files never carry a document type declaration. Refusing one
// before its internal subset is read means no entity is ever declared, so
// none can expand (the "billion laughs") and no external one is fetched.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  stop(*static_cast<State*>(data), "document type declarations are not read");
}

void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  stop(*static_cast<State*>(data), "document type declarations are not read");
}

std::string sizeText(size_t n) {
  if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

MessageReader::MessageReader(const Limits& limits) : s_(std::make_unique<State>()) {
  s_->lim = limits;
  s_->p = XML_ParserCreate(nullptr);
  if (s_->p == nullptr) {
    s_->failed = true;
    return;
  }
  XML_SetUserData(s_->p, s_.get());
  XML_SetElementHandler(s_->p, onStart, onEnd);
  XML_SetCharacterDataHandler(s_->p, onText);
  XML_SetStartDoctypeDeclHandler(s_->p, onDoctype);
  XML_SetEntityDeclHandler(s_->p, onEntityDecl);
  XML_SetParamEntityParsing(s_->p, XML_PARAM_ENTITY_PARSING_NEVER);
}

MessageReader::~MessageReader() {
  if (s_->p != nullptr) XML_ParserFree(s_->p);
}

std::deque<Item>& MessageReader::Items() { return s_->items; }

ErrorOr<void> MessageReader::Feed(std::string_view piece, bool last) {
  State& s = *s_;
  if (s.p == nullptr) return Err("out of memory");
  if (s.failed) return Err("reader stopped after an error");
  s.fed += piece.size();
  if (s.fed > s.lim.MaxBytes) {
    s.failed = true;
    return Err("larger than " + sizeText(s.lim.MaxBytes));
  }
  for (;;) {
    const size_t n = std::min(piece.size(), static_cast<size_t>(INT_MAX));
    const bool final_piece = last && n == piece.size();
    if (XML_Parse(s.p, piece.data(), static_cast<int>(n), final_piece ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      s.failed = true;
      if (s.stopped) return Fail(*s.stopped);
      return Err(std::string(XML_ErrorString(XML_GetErrorCode(s.p))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(s.p)));
    }
    piece.remove_prefix(n);
    if (piece.empty()) return {};
  }
}

}  // namespace zc::olmdrop
