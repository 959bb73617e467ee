#include "mail/parse.h"

#include <re2/re2.h>

#include "mail/address.h"
#include "mail/body.h"
#include "mail/date.h"
#include "mail/decode_header.h"
#include "mail/fields.h"
#include "mail/header.h"
#include "mail/html.h"
#include "util/regex.h"
#include "util/text.h"

namespace zc::mail {
namespace {

// Patterns over ASCII are compiled in Latin-1 mode so that stray bytes that
// are not UTF-8 are matched like any other character.
const RE2& addressScan() {
  static const RE2 re(R"re([^\s<>,;:"'()]+@[^\s<>,;:"'()]+)re", util::Latin1Options());
  return re;
}

const RE2& angleID() {
  static const RE2 re("<([^<>]+)>", util::Latin1Options());
  return re;
}

// Greek "απ" is the reply prefix of Greek mail clients.
const RE2& replyPrefix() {
  static const RE2 re(R"re((?i)^\s*(re|fw|fwd|aw|απ)\s*(\[\d+\])?\s*:\s*)re", util::UTF8Options());
  return re;
}

// The bracketed part of the first <...> in `value`, trimmed.
bool firstAngle(std::string_view value, std::string* out) {
  re2::StringPiece cap;
  if (!RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), angleID(), &cap)) {
    return false;
  }
  *out = std::string(util::TrimSpace(std::string_view(cap.data(), cap.size())));
  return true;
}

// Each byte that is not part of valid UTF-8 becomes U+FFFD, and U+0000 is
// dropped: the desktop reader of the store ends a text at its first NUL,
// which would hide the rest of it while the search index still finds it.
void mend(std::string* s) {
  if (!util::IsValidUTF8(*s)) *s = util::ValidUTF8(*s);
  if (s->find('\0') != std::string::npos) std::erase(*s, '\0');
}

// A header-made text that is not valid UTF-8 was written in 8-bit bytes
// without a charset: read as windows-1252 rather than lost to U+FFFD.
void mendHeader(std::string* s, bool lower = false) {
  if (!util::IsValidUTF8(*s)) *s = lower ? util::ToLower(headerText(*s)) : headerText(*s);
  mend(s);
}

}  // namespace

std::vector<std::string> parseAddrs(std::string_view value) {
  std::vector<std::string> out;
  if (util::TrimSpace(value).empty()) return out;
  if (auto list = parseAddressList(value)) {
    out.reserve(list->size());
    for (const Mailbox& m : *list) out.push_back(util::ToLower(m.Address));
    return out;
  }
  // Not an address list as a whole: pick out whatever looks like one.
  const RE2& re = addressScan();
  re2::StringPiece text(value.data(), value.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < value.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    std::string_view a(m.data(), m.size());
    pos = static_cast<size_t>(m.data() - value.data()) + m.size();
    while (!a.empty() && a.front() == '.') a.remove_prefix(1);
    while (!a.empty() && a.back() == '.') a.remove_suffix(1);
    out.push_back(util::ToLower(a));
  }
  return out;
}

std::string firstMsgID(std::string_view value) {
  std::string id;
  if (firstAngle(value, &id)) return id;
  return std::string(util::TrimSpace(value));
}

std::string normalizeSubject(std::string_view subject) {
  // Strip one prefix per pass ("Re: Fw: AW[2]: ..."). Advancing a view
  // keeps a subject of many thousands of prefixes linear.
  const RE2& re = replyPrefix();
  std::string_view s = subject;
  while (!s.empty()) {
    re2::StringPiece m;
    re2::StringPiece text(s.data(), s.size());
    if (!re.Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) || m.empty()) break;
    s.remove_prefix(m.size());
  }
  std::string lower = util::ToLower(s);
  std::string out;
  for (std::string_view f : util::Fields(lower)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

std::string threadKey(std::string_view references, std::string_view in_reply_to, std::string_view subject,
                      std::string_view message_id) {
  std::string key;
  // The first id of References is the root of the reply chain.
  if (firstAngle(references, &key)) return key;
  if (firstAngle(in_reply_to, &key)) return key;
  if (!message_id.empty()) return std::string(message_id);
  std::string norm = normalizeSubject(subject);
  if (!norm.empty()) return "subj:" + norm;
  return {};
}

ErrorOr<Parsed> Parse(std::string_view raw, const util::Time& fallback) {
  std::string_view body;
  auto header = readHeaderBlock(raw, /*need_blank_line=*/false, &body);
  if (!header) return Fail(header.error());
  const Header& h = *header;

  // Raw 8-bit header bytes and text that a charset passed through as it
  // was may be invalid UTF-8; every text handed on is mended once it is
  // decoded, so readers of the store never meet a broken character. The
  // thread key and the message's id are made from the mended text.
  Parsed p;
  p.Subject = decodeHeader(h.Get("Subject"));
  mend(&p.Subject);
  p.To = parseAddrs(h.Get("To"));
  for (std::string& a : p.To) mendHeader(&a, /*lower=*/true);
  p.Cc = parseAddrs(h.Get("Cc"));
  for (std::string& a : p.Cc) mendHeader(&a, /*lower=*/true);
  if (auto from = parseAddrs(h.Get("From")); !from.empty()) p.From = std::move(from.front());
  mendHeader(&p.From, /*lower=*/true);
  if (std::string_view id = h.Get("Message-ID"); !id.empty()) p.MessageID = firstMsgID(id);
  mendHeader(&p.MessageID);

  util::Time t;
  if (parseDate(h.Get("Date"), &t)) {
    p.TS = util::FormatRFC3339(t);
  } else if (!fallback.IsZero()) {
    p.TS = util::FormatRFC3339(fallback);
  }
  p.ThreadKey = threadKey(h.Get("References"), h.Get("In-Reply-To"), p.Subject, p.MessageID);
  mendHeader(&p.ThreadKey);

  BodyParts parts;
  parts.CopyBudget = raw.size();
  walkPart(h, body, h.Get("Content-Transfer-Encoding"), &parts, 0);
  // A plain part of white space only ("\r\n" beside the HTML) is no text.
  if (std::string_view plain = util::TrimSpace(parts.Plain); !plain.empty()) {
    p.BodyText = std::string(plain);
  } else if (!parts.HTML.empty()) {
    p.BodyText = htmlToText(parts.HTML);
  } else {
    // An invitation with no text of its own reads as its events.
    p.BodyText = parts.Calendar;
  }
  // The text of messages forwarded inline follows, each after a blank line.
  for (const std::string& f : parts.Forwarded) {
    if (p.BodyText.size() >= kTextCap) break;  // many forwards: the body stays bounded
    if (!p.BodyText.empty()) p.BodyText += "\n\n";
    p.BodyText += f;
  }
  mend(&p.BodyText);
  if (!parts.AttachmentNames.empty()) {
    p.HasAttachments = true;
    p.AttachmentNames = std::move(parts.AttachmentNames);
    for (std::string& n : p.AttachmentNames) mend(&n);
  }
  return p;
}

std::optional<Parsed> ParseHeaderBlock(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  std::string block(t);
  block += "\r\n\r\n";
  auto p = Parse(block);
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace zc::mail
