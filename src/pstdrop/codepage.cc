#include <memory>
#include <string>
#include <string_view>

#include "mail/charset.h"
#include "mail/transfer_encoding.h"
#include "pstdrop/reader.h"
#include "util/stream.h"
#include "util/text.h"

namespace zc::pstdrop {
namespace {

// The label of the text encoding that a Windows code page number names,
// or null when there is no decoder for it.
const char* codepageLabel(uint32_t cp) {
  switch (cp) {
    case 874:
      return "windows-874";
    case 866:
      return "ibm866";
    case 932:
      return "shift_jis";
    case 936:
      return "gbk";
    case 949:
      return "euc-kr";
    case 950:
      return "big5";
    case 1200:
      return "utf-16le";
    case 1201:
      return "utf-16be";
    case 1250:
      return "windows-1250";
    case 1251:
      return "windows-1251";
    case 1252:
      return "windows-1252";
    case 1253:
      return "windows-1253";
    case 1254:
      return "windows-1254";
    case 1255:
      return "windows-1255";
    case 1256:
      return "windows-1256";
    case 1257:
      return "windows-1257";
    case 1258:
      return "windows-1258";
    case 10000:
      return "macintosh";
    case 10007:
      return "x-mac-cyrillic";
    // US-ASCII text is often really windows-1252 (curly quotes); reading it
    // that way keeps ASCII as it is and the rest readable.
    case 20127:
      return "windows-1252";
    case 20866:
      return "koi8-r";
    case 21866:
      return "koi8-u";
    case 20932:
      return "euc-jp";
    case 28591:
      return "iso-8859-1";
    case 28592:
      return "iso-8859-2";
    case 28593:
      return "iso-8859-3";
    case 28594:
      return "iso-8859-4";
    case 28595:
      return "iso-8859-5";
    case 28596:
      return "iso-8859-6";
    case 28597:
      return "iso-8859-7";
    case 28598:
      return "iso-8859-8";
    case 28599:
      return "iso-8859-9";
    case 28603:
      return "iso-8859-13";
    case 28605:
      return "iso-8859-15";
    case 38598:
      return "iso-8859-8-i";
    case 50220:
    case 50221:
    case 50222:
      return "iso-2022-jp";
    case 51932:
      return "euc-jp";
    case 51936:
      return "gbk";
    case 51949:
      return "euc-kr";
    case 54936:
      return "gb18030";
    case 65001:
      return "utf-8";
    default:
      return nullptr;
  }
}

}  // namespace

std::string DecodeCodepage(std::string_view bytes, uint32_t codepage) {
  std::string out;
  const char* label = codepageLabel(codepage);
  if (label == nullptr) {
    out.assign(bytes);
  } else {
    auto r = mail::charsetReader(label, std::make_unique<util::StringSource>(bytes));
    out = mail::readAtMost(*r, static_cast<size_t>(-1));
  }
  // UTF-8 and unknown code pages pass through the decoders unchanged. A
  // NUL would end the text for the store's desktop reader: it is dropped.
  if (!util::IsValidUTF8(out)) out = util::ValidUTF8(out);
  if (out.find('\0') != std::string::npos) std::erase(out, '\0');
  return out;
}

std::string StripSubjectMarker(std::string s) {
  if (s.empty() || s[0] != '\x01') return s;
  size_t n = 1;
  if (n < s.size()) {
    // The marker's second character may take several bytes.
    ++n;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  }
  return s.substr(n);
}

}  // namespace zc::pstdrop
