#include "olmdrop/xml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include "util/text.h"

namespace zc::olmdrop {

struct MessageReader::State {
  XML_Parser p = nullptr;
  Limits lim;
  size_t fed = 0;
  int depth = 0;
  int email_depth = 0;  // depth of the open <email>; 0 outside one
  size_t emails = 0;    // <email> elements begun
  Item cur;
  // The text being read and where it goes: a field of the item, or
  // `value` for an address or attachment name.
  std::string* text = nullptr;
  size_t text_cap = 0;
  const char* text_what = "";
  bool text_cut = false;
  std::vector<std::string>* list = nullptr;  // the address list being read
  const char* list_what = "";
  bool list_cut = false;
  bool attachments = false;  // inside the attachment list
  // An <emailAddress> or <messageAttachment> whose value comes from a
  // child element (none from an attribute).
  bool value_open = false;
  std::string value;
  std::optional<Error> stopped;
  bool failed = false;
  std::deque<Item> items;
  // The markup the bytes fed so far end in, for cutting attribute values
  // before the parser holds them.
  enum class Lex { Text, Open, Bang, Tag, Value, Comment, CData, PI } lex = Lex::Text;
  char quote = 0;
  size_t markup = 0;       // bytes of the markup kept so far
  size_t value_bytes = 0;  // bytes of the attribute value seen so far
  std::string bang;        // what follows "<!" until it is told apart
  std::string end_seen;    // the last bytes of a comment, section or instruction
  int entity = -1;         // bytes since a "&" in a value; -1 outside one
  bool dropping = false;   // the value is past its bound
  std::string filtered;
};

namespace {

using State = MessageReader::State;

std::string sizeText(size_t n) {
  if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (1 << 10) && n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

void stop(State& s, std::string why) {
  if (s.stopped) return;
  s.stopped = Error(std::move(why));
  XML_StopParser(s.p, XML_FALSE);
}

void noteCut(State& s, const std::string& what) {
  if (s.cur.Cut.empty()) s.cur.Cut = what;
}

// Drops an incomplete character at the end of `t`, left there when a
// bound cut the text inside it (the text before the bound is valid UTF-8).
void trimPartialChar(std::string* t) {
  size_t lead = t->size();
  for (int back = 0; back < 4 && lead > 0; ++back) {
    const auto c = static_cast<unsigned char>((*t)[lead - 1]);
    --lead;
    if ((c & 0xC0) != 0x80) {
      const size_t want = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      if (t->size() - lead < want) t->resize(lead);
      return;
    }
  }
}

// Appends to `dst` what fits under `cap`; true when something did not.
bool appendCapped(std::string* dst, size_t cap, const char* data, size_t len) {
  const size_t room = cap - std::min(cap, dst->size());
  dst->append(data, std::min(room, len));
  return len > room;
}

void beginText(State& s, std::string* dst, size_t cap, const char* what) {
  s.text = dst;
  s.text_cap = cap;
  s.text_what = what;
  s.text_cut = false;
}

void endText(State& s) {
  if (s.text != nullptr && s.text_cut) {
    trimPartialChar(s.text);
    noteCut(s, std::string(s.text_what) + " cut to " + sizeText(s.text_cap));
  }
  s.text = nullptr;
}

// Adds one address or attachment name to `list`, each cut to its bound and
// the list to its length.
void addValue(State& s, std::vector<std::string>* list, const char* what, std::string_view v) {
  if (list->size() >= s.lim.MaxListed) {
    if (!s.list_cut)
      noteCut(s, std::string(what) + " list cut to " + std::to_string(s.lim.MaxListed) + " entries");
    s.list_cut = true;
    return;
  }
  std::string& out = list->emplace_back();
  if (appendCapped(&out, s.lim.MaxAddress, v.data(), v.size())) {
    trimPartialChar(&out);
    noteCut(s, std::string(what) + " cut to " + sizeText(s.lim.MaxAddress));
  }
}

const char* attr(const XML_Char** attrs, std::string_view name) {
  for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    if (name == attrs[i]) return attrs[i + 1];
  }
  return nullptr;
}

// An element's name without its namespace prefix.
std::string_view localName(const XML_Char* name) {
  const std::string_view n = name;
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Points the reader at the member of `item` that field element `name` fills.
void openField(State& s, std::string_view name) {
  Item& it = s.cur;
  const Limits& l = s.lim;
  struct TextField {
    std::string_view name;
    std::string Item::*member;
    size_t Limits::*cap;
    const char* what;
  };
  static constexpr TextField kText[] = {
      {"OPFMessageCopySubject", &Item::Subject, &Limits::MaxShort, "subject"},
      {"OPFMessageCopyMessageID", &Item::MessageID, &Limits::MaxShort, "message id"},
      {"OPFMessageCopyInReplyTo", &Item::InReplyTo, &Limits::MaxShort, "in-reply-to"},
      {"OPFMessageCopyReferences", &Item::References, &Limits::MaxShort, "references"},
      {"OPFMessageCopySentTime", &Item::SentTime, &Limits::MaxShort, "sent time"},
      {"OPFMessageCopyReceivedTime", &Item::ReceivedTime, &Limits::MaxShort, "received time"},
      {"OPFMessageCopyBody", &Item::Body, &Limits::MaxText, "body"},
      {"OPFMessageCopyHTMLBody", &Item::HTMLBody, &Limits::MaxText, "HTML body"},
      {"OPFMessageCopySource", &Item::Source, &Limits::MaxSource, "source"},
      {"OPFMessageGetHasHTML", &Item::HasHTML, &Limits::MaxShort, "HTML flag"},
      {"OPFMessageIsOutgoing", &Item::IsOutgoing, &Limits::MaxShort, "outgoing flag"},
  };
  for (const TextField& f : kText) {
    if (name == f.name) {
      beginText(s, &(it.*f.member), l.*f.cap, f.what);
      return;
    }
  }
  struct ListField {
    std::string_view name;
    std::vector<std::string> Item::*member;
    const char* what;
  };
  static constexpr ListField kLists[] = {
      {"OPFMessageCopyFromAddresses", &Item::From, "From address"},
      {"OPFMessageCopySenderAddress", &Item::Sender, "sender address"},
      {"OPFMessageCopyToAddresses", &Item::To, "To address"},
      {"OPFMessageCopyCCAddresses", &Item::Cc, "CC address"},
  };
  for (const ListField& f : kLists) {
    if (name == f.name) {
      s.list = &(it.*f.member);
      s.list_what = f.what;
      s.list_cut = false;
      // The older form holds the address as the field's own text.
      s.value.clear();
      beginText(s, &s.value, 4 * l.MaxAddress, f.what);
      return;
    }
  }
  if (name == "OPFMessageCopyAttachmentList") {
    s.attachments = true;
    s.list_cut = false;
  }
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  State& s = *static_cast<State*>(data);
  if (s.stopped) return;
  if (++s.depth > s.lim.MaxDepth) {
    stop(s, "nested deeper than " + std::to_string(s.lim.MaxDepth) + " elements");
    return;
  }
  const std::string_view n = localName(name);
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
  if (s.depth == s.email_depth + 2) {
    // Text beside the address elements is not an address.
    s.text = nullptr;
    s.value_open = false;
    if (s.list != nullptr && n == "emailAddress") {
      const char* a = attr(attrs, "OPFContactEmailAddressAddress");
      if (a != nullptr) {
        addValue(s, s.list, s.list_what, a);
      } else {
        s.value_open = true;
        s.value.clear();
      }
    } else if (s.attachments && n == "messageAttachment") {
      const char* a = attr(attrs, "OPFAttachmentName");
      if (a != nullptr) {
        addValue(s, &s.cur.AttachmentNames, "attachment name", a);
      } else {
        s.value_open = true;
        s.value.clear();
      }
    }
    return;
  }
  if (s.depth == s.email_depth + 3 && s.value_open && s.value.empty() &&
      ((s.list != nullptr && n == "OPFContactEmailAddressAddress") ||
       (s.attachments && n == "OPFAttachmentName"))) {
    s.text = &s.value;  // bounded when it is added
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
      if (s.list != nullptr) {
        if (s.text == &s.value && !util::TrimSpace(s.value).empty()) {
          addValue(s, s.list, s.list_what, util::TrimSpace(s.value));
        }
        s.text = nullptr;
      }
      endText(s);
      s.list = nullptr;
      s.attachments = false;
      s.value_open = false;
    } else if (s.depth == s.email_depth + 2) {
      if (s.value_open) {
        // An attachment without a name still counts as one; an address
        // element without an address gives none.
        if (s.attachments) {
          addValue(s, &s.cur.AttachmentNames, "attachment name", s.value);
        } else if (s.list != nullptr && !util::TrimSpace(s.value).empty()) {
          addValue(s, s.list, s.list_what, util::TrimSpace(s.value));
        }
        s.value_open = false;
      }
      s.text = nullptr;
    } else if (s.depth == s.email_depth + 3) {
      s.text = nullptr;
    }
  }
  --s.depth;
}

void XMLCALL onText(void* data, const XML_Char* text, int len) {
  State& s = *static_cast<State*>(data);
  if (s.stopped || s.text == nullptr || len <= 0) return;
  // A value read from a child element is bounded when it is added, but
  // not held past a few times that bound meanwhile.
  const size_t cap = s.text == &s.value ? 4 * s.lim.MaxAddress : s.text_cap;
  if (appendCapped(s.text, cap, text, static_cast<size_t>(len))) s.text_cut = true;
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

// Copies `in` to s.filtered, keeping of each attribute value its first
// MaxAttribute bytes (an entity reference or a character begun there is
// kept whole, so the value stays well formed). False once markup runs past
// MaxMarkup.
bool filter(State& s, std::string_view in) {
  using Lex = State::Lex;
  std::string& out = s.filtered;
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    if (s.lex == Lex::Text) {
      const size_t lt = in.find('<', i);
      const size_t stop = lt == std::string_view::npos ? in.size() : lt + 1;
      out.append(in.substr(i, stop - i));
      i = stop;
      if (lt != std::string_view::npos) {
        s.lex = Lex::Open;
        s.markup = 1;
      }
      continue;
    }
    const char c = in[i++];
    bool keep = true;
    switch (s.lex) {
      case Lex::Text:
        break;
      case Lex::Open:
        if (c == '!') {
          s.lex = Lex::Bang;
          s.bang.clear();
        } else if (c == '?') {
          s.lex = Lex::PI;
          s.end_seen.clear();
        } else {
          s.lex = c == '>' ? Lex::Text : Lex::Tag;
        }
        break;
      case Lex::Bang:
        s.bang += c;
        if (s.bang == "--") {
          s.lex = Lex::Comment;
          s.end_seen.clear();
        } else if (s.bang == "[CDATA[") {
          s.lex = Lex::CData;
          s.end_seen.clear();
        } else if (std::string_view("--").substr(0, s.bang.size()) != s.bang &&
                   std::string_view("[CDATA[").substr(0, s.bang.size()) != s.bang) {
          s.lex = c == '>' ? Lex::Text : Lex::Tag;  // a declaration
        }
        break;
      case Lex::Tag:
        if (c == '"' || c == '\'') {
          s.lex = Lex::Value;
          s.quote = c;
          s.value_bytes = 0;
          s.entity = -1;
          s.dropping = false;
        } else if (c == '>') {
          s.lex = Lex::Text;
        }
        break;
      case Lex::Value:
        if (c == s.quote) {
          s.lex = Lex::Tag;
          break;
        }
        ++s.value_bytes;
        if (s.dropping) {
          keep = false;
        } else if (s.value_bytes > s.lim.MaxAttribute) {
          // Past the bound: finish an entity reference or a character
          // begun, then keep nothing more of the value.
          const bool in_entity = s.entity >= 0 && s.entity < 32;
          const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
          if (!in_entity && !continuation) {
            s.dropping = true;
            keep = false;
          }
        }
        if (keep) {
          if (c == '&') {
            s.entity = 0;
          } else if (s.entity >= 0) {
            s.entity = c == ';' ? -1 : s.entity + 1;
          }
        }
        break;
      case Lex::Comment:
      case Lex::CData:
      case Lex::PI: {
        s.end_seen += c;
        if (s.end_seen.size() > 3) s.end_seen.erase(0, 1);
        const std::string_view e = s.end_seen;
        if ((s.lex == Lex::Comment && e.size() == 3 && e == "-->") ||
            (s.lex == Lex::CData && e.size() == 3 && e == "]]>") ||
            (s.lex == Lex::PI && e.size() >= 2 && e.substr(e.size() - 2) == "?>")) {
          s.lex = Lex::Text;
        }
        // Text of a section is handed on as it comes.
        if (s.lex == Lex::CData) s.markup = 0;
        break;
      }
    }
    if (keep) {
      out += c;
      if (s.lex != Lex::Text && ++s.markup > s.lim.MaxMarkup) return false;
    }
  }
  return true;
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
    if (!filter(s, piece.substr(0, n))) {
      s.failed = true;
      return Err("markup longer than " + sizeText(s.lim.MaxMarkup));
    }
    if (XML_Parse(s.p, s.filtered.data(), static_cast<int>(s.filtered.size()),
                  final_piece ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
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
