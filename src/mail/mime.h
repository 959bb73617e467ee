#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zc::mail {

// A media type (or disposition) with the parameters the body walk reads.
struct MediaType {
  std::string Type;  // lower-case, e.g. "text/plain" or "attachment"
  std::string Charset;
  std::string Boundary;
  std::string Name;
  std::string Filename;
  std::string Format;  // "flowed" for RFC 3676 text
  std::string DelSp;   // "yes" when a flowed line's trailing blank is no text
};

enum class MediaParse {
  kOk,
  kBadParams,  // the type is set, the parameter list was malformed
  kBad,        // nothing could be read
};

// Parses a Content-Type or Content-Disposition value (RFC 2045 with the
// RFC 2231 extended and continued parameters). Parameter names are compared
// case-blind. On kBadParams the parameters that could be read are set; on
// kBad nothing is.
MediaParse parseMediaType(std::string_view value, MediaType* out);

// Reads an RFC 2046 multipart body with `boundary`, calling `part` with the
// raw bytes (header block and body) of each sub-part in order, until the
// closing delimiter, the end of the body, a malformed delimiter line, or
// `part` returning false. The preamble and epilogue are skipped. Delimiter
// lines may end in CRLF or a bare LF. A sub-part that the body ends inside
// is passed with what there is, and is the last.
void readMultipart(std::string_view body, std::string_view boundary,
                   const std::function<bool(std::string_view)>& part);

}  // namespace zc::mail
