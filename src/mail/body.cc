#include "mail/body.h"

#include <algorithm>
#include <memory>

#include "mail/mime.h"
#include "mail/stream.h"
#include "mail/text.h"
#include "util/text.h"

namespace zc::mail {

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
  // already has text.
  if (member == nullptr || !member->empty()) return;
  *member = readText(body, cte, type.Charset);
}

}  // namespace zc::mail
