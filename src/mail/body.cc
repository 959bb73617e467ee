#include "mail/body.h"

#include <algorithm>
#include <memory>

#include "mail/charset.h"
#include "mail/decode_header.h"
#include "mail/html.h"
#include "mail/mime.h"
#include "mail/transfer_encoding.h"
#include "util/text.h"

namespace zc::mail {
namespace {

// The bytes of a character that the end of `s` cuts short: a UTF-8 lead
// byte among the last three bytes, followed only by continuation bytes,
// with fewer of them than its sequence needs. 0 when there is none.
size_t cutCharacter(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// The byte order of a text that is UTF-16 although its label says it is
// ASCII or UTF-8, when its bytes leave no doubt: a byte-order mark, or
// every pair of bytes holding one NUL on the same side (an ASCII letter in
// UTF-16) or none (a letter beyond ASCII), with the first kind at least half
// of the pairs. The label of that order, or empty; a trailing odd byte is
// not looked at.
std::string_view utf16Order(std::string_view s) {
  if (s.starts_with("\xFF\xFE")) return "utf-16le";
  if (s.starts_with("\xFE\xFF")) return "utf-16be";
  size_t low = 0, high = 0;
  const size_t pairs = s.size() / 2;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const bool z0 = s[i] == '\0', z1 = s[i + 1] == '\0';
    if (z0 && z1) return {};
    low += z1 ? 1 : 0;
    high += z0 ? 1 : 0;
    if (low > 0 && high > 0) return {};
  }
  if (low * 2 >= pairs && low >= 2) return "utf-16le";
  if (high * 2 >= pairs && high >= 2) return "utf-16be";
  return {};
}

// RFC 3676 text with delsp=yes: a line that ends in a blank goes on in the
// next line of the same quote depth, and that blank is no text (it was
// added to split a long word, or Asian text without blanks). The space
// that stuffs a line is removed. A signature line "-- " is never joined.
std::string unflowDelSp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t open_depth = std::string_view::npos;  // quote depth of a line being joined
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t depth = 0;
    while (depth < line.size() && line[depth] == '>') ++depth;
    std::string_view quote = line.substr(0, depth);
    std::string_view content = line.substr(depth);
    if (content.starts_with(' ')) content.remove_prefix(1);
    if (open_depth != std::string_view::npos && open_depth != depth) out.push_back('\n');
    if (open_depth != depth) {
      out.append(quote);
      if (depth > 0) out.push_back(' ');
    }
    const bool flowed = content != "-- " && content.ends_with(' ');
    if (flowed) content.remove_suffix(1);
    out.append(content);
    if (flowed) {
      open_depth = depth;
    } else {
      open_depth = std::string_view::npos;
      if (nl != std::string_view::npos) out.push_back('\n');
    }
  }
  return out;
}

// An iCalendar property value with its escapes undone.
std::string unescapeCalendar(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char next = v[++i];
    out.push_back(next == 'n' || next == 'N' ? '\n' : next);
  }
  return out;
}

// The message inside a message/rfc822 part as it was before its transfer
// encoding. The type allows none, but base64 and quoted-printable are sent:
// they are decoded into `*copy`, within the walk's copy budget, up to the end
// of the inner header when `header_only` (all that naming it needs).
std::string_view innerMessage(std::string_view body, std::string_view cte, bool header_only,
                              std::string* copy, size_t* budget) {
  const std::string_view enc = util::TrimSpace(cte);
  if (!util::EqualFold(enc, "base64") && !util::EqualFold(enc, "quoted-printable")) return body;
  auto r = decodeCTE(std::make_unique<util::StringSource>(body), enc);
  char buf[16384];
  while (copy->size() < *budget) {
    auto n = r->Read(buf, std::min(sizeof buf, *budget - copy->size()));
    if (!n || *n == 0) break;
    const size_t from = copy->size() < 3 ? 0 : copy->size() - 3;
    copy->append(buf, *n);
    // An empty line in what was added ends the header.
    if (header_only &&
        (copy->find("\n\n", from) != std::string::npos || copy->find("\n\r\n", from) != std::string::npos)) {
      break;
    }
  }
  *budget -= copy->size();
  return *copy;
}

}  // namespace

std::string calendarText(std::string_view ics) {
  std::string out;
  std::string event;  // the text of the event being read
  int depth = 0;      // nesting inside VEVENT (an alarm sits inside one)
  // Lines are unfolded first: a line that begins with a blank or a tab goes
  // on the line before it, without that blank.
  std::string line;
  auto take = [&](const std::string& l) {
    const size_t colon = l.find(':');
    if (colon == std::string::npos) return;
    std::string_view name = std::string_view(l).substr(0, colon);
    name = name.substr(0, name.find(';'));  // parameters (LANGUAGE=…) are passed over
    const std::string_view value = std::string_view(l).substr(colon + 1);
    if (util::EqualFold(name, "BEGIN")) {
      if (util::EqualFold(value, "VEVENT") && depth == 0) event.clear();
      if (util::EqualFold(value, "VEVENT") || depth > 0) ++depth;
      return;
    }
    if (util::EqualFold(name, "END")) {
      if (depth > 0 && --depth == 0 && !event.empty()) {
        if (!out.empty()) out += "\n\n";
        out += event;
        event.clear();
      }
      return;
    }
    // Only the event's own properties: an alarm's description is a reminder.
    if (depth != 1) return;
    if (util::EqualFold(name, "SUMMARY") || util::EqualFold(name, "LOCATION") ||
        util::EqualFold(name, "DESCRIPTION")) {
      std::string text = unescapeCalendar(value);
      if (util::TrimSpace(text).empty()) return;
      if (!event.empty()) event += "\n";
      event += util::TrimSpace(text);
    }
  };
  size_t pos = 0;
  while (pos < ics.size() && out.size() < kTextCap) {
    size_t nl = ics.find('\n', pos);
    std::string_view l = ics.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? ics.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
      line.append(l.substr(1));
      continue;
    }
    take(line);
    line.assign(l);
  }
  take(line);
  if (out.size() > kTextCap) out.resize(kTextCap);
  return out;
}

std::string readText(std::string_view body, std::string_view cte, std::string_view charset) {
  // Nothing decodes to anything: skip building the decoders (a hostile
  // message can hold millions of empty parts).
  if (body.empty()) return {};
  auto decoded = charsetReader(charset, decodeCTE(std::make_unique<util::StringSource>(body), cte));
  // Read through a small buffer so that short parts cost little; the cap
  // stops the decoding, not only the keeping.
  std::string out;
  char buf[8192];
  while (out.size() < kTextCap) {
    auto n = decoded->Read(buf, std::min(sizeof buf, kTextCap - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  // UTF-16 sent as if it were ASCII holds a NUL beside every ASCII letter:
  // read as such it could not be searched for a word.
  if (out.find('\0') != std::string::npos && readsAsUTF8(charset)) {
    if (std::string_view order = utf16Order(out); !order.empty()) {
      if (out.size() % 2 != 0) out.pop_back();
      auto r = charsetReader(order, std::make_unique<util::StringSource>(out));
      out = readAtMost(*r, kTextCap);
      if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);  // the byte-order mark
    }
  }
  // The cap may fall inside a character: its first bytes are dropped.
  if (out.size() == kTextCap) out.resize(out.size() - cutCharacter(out));
  return out;
}

void walkPart(const Header& header, std::string_view body, std::string_view cte, BodyParts* out, int depth,
              bool in_digest) {
  if (depth > kMaxDepth) return;

  std::string_view ct = header.Get("Content-Type");
  MediaType type;
  if (ct.empty() && in_digest) {
    // A digest's parts are messages unless they say otherwise (RFC 2046).
    type.Type = "message/rfc822";
  } else if (ct.empty()) {
    type.Type = "text/plain";
    type.Charset = "us-ascii";
  } else if (parseMediaType(ct, &type) == MediaParse::kBad) {
    // A malformed parameter list keeps the type and the parameters that
    // could be read; only a value with no type at all is plain text.
    type = MediaType{};
    type.Type = "text/plain";
  } else if (type.Type.find('/') == std::string::npos) {
    // A type without a subtype ("text") is malformed: read it as plain
    // text, keeping the parameters, which did parse.
    type.Type = "text/plain";
  }
  MediaType disp;
  (void)parseMediaType(header.Get("Content-Disposition"), &disp);

  const std::string& name = disp.Filename.empty() ? type.Name : disp.Filename;
  const bool multipart = type.Type.starts_with("multipart/");
  const bool message = type.Type == "message/rfc822";
  if (disp.Type == "attachment" || (!name.empty() && !multipart)) {
    // Only the name is kept; the body is never read. A forwarded message
    // without a file name is listed by its subject.
    std::string shown = name.empty() ? std::string() : decodeHeader(name);
    if (shown.empty() && message) {
      std::string copy;
      std::string_view raw = innerMessage(body, cte, /*header_only=*/true, &copy, &out->CopyBudget);
      std::string_view inner_body;
      if (auto inner =
              readHeaderBlock(raw, /*need_blank_line=*/false, &inner_body, /*body_may_follow=*/true)) {
        shown = decodeHeader(inner->Get("Subject"));
      }
    }
    out->AttachmentNames.push_back(std::move(shown));
    return;
  }

  if (message) {
    // A message forwarded inline: its text joins the body and its
    // attachments the list, as a mail program shows them.
    std::string copy;
    std::string_view raw = innerMessage(body, cte, /*header_only=*/false, &copy, &out->CopyBudget);
    std::string_view inner_body;
    auto inner = readHeaderBlock(raw, /*need_blank_line=*/false, &inner_body, /*body_may_follow=*/true);
    if (!inner) return;
    BodyParts parts;
    parts.CopyBudget = out->CopyBudget;
    walkPart(*inner, inner_body, inner->Get("Content-Transfer-Encoding"), &parts, depth + 1);
    out->CopyBudget = parts.CopyBudget;
    for (std::string& n : parts.AttachmentNames) out->AttachmentNames.push_back(std::move(n));
    std::string text(util::TrimSpace(parts.Plain));
    if (text.empty() && !parts.HTML.empty()) text = htmlToText(parts.HTML);
    if (!text.empty()) out->Forwarded.push_back(std::move(text));
    for (std::string& f : parts.Forwarded) out->Forwarded.push_back(std::move(f));
    return;
  }

  if (multipart) {
    // Sub-parts one level down would all be ignored: skip the reading too.
    if (type.Boundary.empty() || depth + 1 > kMaxDepth) return;
    std::string decoded;
    std::string_view parts_body = body;
    if (depth > 0 && util::EqualFold(cte, "quoted-printable")) {
      // A quoted-printable multipart sub-part is not allowed but is seen:
      // it is decoded before it is split (the message's own body is split
      // as it stands). The decoded copy is the walk's only copy of message
      // bytes, and the copies together never exceed the message's own size.
      auto r = decodeCTE(std::make_unique<util::StringSource>(body), "quoted-printable");
      decoded = readAtMost(*r, out->CopyBudget);
      out->CopyBudget -= decoded.size();
      parts_body = decoded;
    }
    const bool digest = type.Type == "multipart/digest";
    readMultipart(parts_body, type.Boundary, [&](std::string_view raw) {
      // A part with neither header nor body: plain text with no text.
      if (raw.empty()) return true;
      std::string_view sub_body;
      // A header that runs into the next delimiter without an empty line
      // is a part with an empty body, and one that runs straight into its
      // body ends at the first line that opens no field; the parts after
      // either are still read.
      auto sub = readHeaderBlock(raw, /*need_blank_line=*/false, &sub_body, /*body_may_follow=*/true);
      if (!sub) return false;
      walkPart(*sub, sub_body, sub->Get("Content-Transfer-Encoding"), out, depth + 1, digest);
      return true;
    });
    return;
  }

  std::string* member = nullptr;
  if (type.Type == "text/plain") {
    member = &out->Plain;
  } else if (type.Type == "text/html") {
    member = &out->HTML;
  } else if (type.Type == "text/calendar") {
    if (out->Calendar.empty()) out->Calendar = calendarText(readText(body, cte, type.Charset));
    return;
  }
  // Other types are skipped unread; so is a later part of a type that
  // already has text. White space alone is no text: a blank part does not
  // block a later one.
  if (member == nullptr || !util::TrimSpace(*member).empty()) return;
  *member = readText(body, cte, type.Charset);
  if (member == &out->Plain && util::EqualFold(type.Format, "flowed") && util::EqualFold(type.DelSp, "yes")) {
    *member = unflowDelSp(*member);
  }
}

}  // namespace zc::mail
