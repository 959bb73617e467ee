#include "store/store.h"
#include "util/sha256.h"

namespace zc::store {

std::string Message::ID() const {
  util::Sha256 h;
  h.Update(SourceID);
  h.Update("|");
  if (!MessageID.empty()) {
    h.Update(MessageID);
  } else {
    // No Message-ID: the message is known by its content.
    h.Update("content:");
    h.Update(util::Sha256Hex(BodyText).substr(0, 16));
    h.Update("|");
    h.Update(From);
    h.Update("|");
    h.Update(Subject);
  }
  h.Update("|");
  h.Update(TS);
  return h.HexDigest();
}

}  // namespace zc::store
