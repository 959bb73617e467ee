#include "mail/body.h"

#include <algorithm>
#include <memory>

#include "mail/mime.h"
#include "mail/stream.h"
#include "mail/text.h"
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

}  // namespace

std::string readText(std::string_view body, std::string_view cte, std::string_view charset) {
  // Nothing decodes to anything: skip building the decoders (a hostile
  // message can hold millions of empty parts).
  if (body.empty()) return {};
  auto decoded = charsetReader(charset, decodeCTE(std::make_unique<StringReader>(body), cte));
  // Read through a small buffer so that short parts cost little; the cap
  // stops the decoding, not only the keeping.
  std::string out;
  char buf[8192];
  while (out.size() < kTextCap) {
    size_t n = decoded->Read(buf, std::min(sizeof buf, kTextCap - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  // The cap may fall inside a character: its first bytes are dropped.
  if (out.size() == kTextCap) out.resize(out.size() - cutCharacter(out));
  return out;
}

void walkPart(const Header& header, std::string_view body, bool body_is_qp, BodyParts* out, int depth) {
  if (depth > kMaxDepth) return;

  std::string_view ct = header.Get("Content-Type");
  MediaType type;
  if (ct.empty()) {
    type.Type = "text/plain";
    type.Charset = "us-ascii";
  } else if (parseMediaType(ct, &type) != MediaParse::kOk) {
    type = MediaType{};
    type.Type = "text/plain";
  } else if (type.Type.find('/') == std::string::npos) {
    // A type without a subtype ("text") is malformed: read it as plain
    // text, keeping the parameters, which did parse.
    type.Type = "text/plain";
  }
  std::string_view cte =
      body_is_qp ? std::string_view("quoted-printable") : header.Get("Content-Transfer-Encoding");
  MediaType disp;
  (void)parseMediaType(header.Get("Content-Disposition"), &disp);

  const std::string& name = disp.Filename.empty() ? type.Name : disp.Filename;
  const bool multipart = type.Type.starts_with("multipart/");
  if (disp.Type == "attachment" || (!name.empty() && !multipart)) {
    // Only the name is kept; the body is never read.
    out->AttachmentNames.push_back(name.empty() ? std::string() : decodeHeader(name));
    return;
  }

  if (multipart) {
    // Sub-parts one level down would all be ignored: skip the reading too.
    if (type.Boundary.empty() || depth + 1 > kMaxDepth) return;
    std::string decoded;
    std::string_view parts_body = body;
    if (body_is_qp) {
      // A quoted-printable multipart body is not allowed but is seen; its
      // decoded copy is the walk's only copy of message bytes, and the
      // copies together never exceed the message's own size.
      auto r = decodeCTE(std::make_unique<StringReader>(body), "quoted-printable");
      decoded = ReadAtMost(*r, out->CopyBudget);
      out->CopyBudget -= decoded.size();
      parts_body = decoded;
    }
    readMultipart(parts_body, type.Boundary, [&](std::string_view raw) {
      // A part with neither header nor body: plain text with no text.
      if (raw.empty()) return true;
      std::string_view sub_body;
      auto sub = readHeaderBlock(raw, /*need_blank_line=*/true, &sub_body);
      if (!sub) return false;
      // Quoted-printable sub-parts are decoded here, once; their header no
      // longer names the encoding.
      bool qp = util::EqualFold(sub->Get("Content-Transfer-Encoding"), "quoted-printable");
      if (qp) sub->HideTransferEncoding();
      walkPart(*sub, sub_body, qp, out, depth + 1);
      return true;
    });
    return;
  }

  std::string* member = nullptr;
  if (type.Type == "text/plain") {
    member = &out->Plain;
  } else if (type.Type == "text/html") {
    member = &out->HTML;
  }
  // Other types are skipped unread; so is a later part of a type that
  // already has text. White space alone is no text: a blank part does not
  // block a later one.
  if (member == nullptr || !util::TrimSpace(*member).empty()) return;
  *member = readText(body, cte, type.Charset);
}

}  // namespace zc::mail
