// The header block reader, with and without the blank line it may need.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/fields.h"
#include "mail/header.h"
#include "mail/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  for (bool need_blank : {false, true}) {
    std::string_view body;
    auto h = zc::mail::readHeaderBlock(raw, need_blank, &body);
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
