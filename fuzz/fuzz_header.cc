// The header block reader, with and without the blank line it may need, and
// as a part's header, which may run straight into its body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/fields.h"
#include "mail/header.h"
#include "mail/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (int mode = 0; mode < 3; ++mode) {
    std::string_view body;
    auto h = zc::mail::readHeaderBlock(raw, mode == 1, &body, mode == 2);
    if (!h) continue;
    for (std::string_view name : {"From", "To", "Subject", "Message-ID", "References", "Content-Type"}) {
      (void)h->Get(name);
    }
    (void)zc::mail::firstMsgID(h->Get("Message-ID"));
    (void)zc::mail::threadKey(h->Get("References"), h->Get("In-Reply-To"), h->Get("Subject"),
                              h->Get("Message-ID"));
  }
  return 0;
}
