// One message file of an Outlook for Mac archive: the XML reader fed in
// pieces, then the mapping of every <email> it hands over.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "olmdrop/olmdrop.h"
#include "olmdrop/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the piece size, so elements and texts are cut at
  // every place a stream from the archive could cut them.
  size_t piece = 4096;
  if (!in.empty()) {
    piece = 1 + static_cast<unsigned char>(in[0]) * 17;
    in.remove_prefix(1);
  }
  zc::olmdrop::Limits lim;
  lim.MaxBytes = 1 << 20;
  zc::olmdrop::MessageReader reader(lim);
  static const std::set<std::string> own = {"me@example.com"};
  for (size_t at = 0;; at += piece) {
    const bool last = at + piece >= in.size();
    auto fed = reader.Feed(in.substr(std::min(at, in.size()), piece), last);
    for (; !reader.Items().empty(); reader.Items().pop_front()) {
      (void)zc::olmdrop::mapItem(reader.Items().front(), false, own, "outlook:me@example.com", "ref");
    }
    if (!fed || last) break;
  }
  return 0;
}
