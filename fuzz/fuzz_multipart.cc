// The walk over a message's parts: the first line of the input is the
// boundary, the rest a multipart body read directly and through the walk
// with the header that would carry it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/body.h"
#include "mail/header.h"
#include "mail/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view boundary = in.substr(0, nl);
  const std::string_view body = in.substr(nl + 1);
  if (boundary.find('"') != std::string_view::npos) return 0;

  size_t parts = 0;
  zc::mail::readMultipart(body, boundary, [&](std::string_view) { return ++parts < 1000; });

  const std::string head = "Content-Type: multipart/mixed; boundary=\"" + std::string(boundary) + "\"\n\n";
  std::string_view rest;
  auto header = zc::mail::readHeaderBlock(head, true, &rest);
  if (!header) return 0;
  zc::mail::BodyParts out;
  out.CopyBudget = 1 << 20;
  zc::mail::walkPart(*header, body, "", &out, 0);
  return 0;
}
