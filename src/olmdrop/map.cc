#include <cstdlib>
#include <string>
#include <utility>

#include "mail/fields.h"
#include "mail/parse.h"
#include "mail/text.h"
#include "olmdrop/olmdrop.h"
#include "tbdrop/discover.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::olmdrop {
namespace {

constexpr std::string_view kMessagesFolder = "com.microsoft.__Messages";
constexpr std::string_view kAttachmentsFolder = "com.microsoft.__Attachments";

// Reads `n` digits at `*pos` of `s` into `*out`.
bool digits(std::string_view s, size_t* pos, int n, int* out) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

// A stored number such as "1E0" (the flags are written as floating point).
bool truthy(const std::string& number) {
  const std::string_view t = util::TrimSpace(number);
  if (t.empty()) return false;
  const std::string copy(t);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  return end != copy.c_str() && v != 0;
}

// Each stored address as the other routes store it: the address alone,
// lower-cased; values without one (a directory name) leave nothing.
std::vector<std::string> addresses(const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  for (const std::string& s : stored) {
    for (std::string& a : mail::parseAddrs(s)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<std::string_view> folderPath(std::string_view entry) {
  std::vector<std::string_view> parts = util::Split(entry, '/');
  std::vector<std::string_view> out;
  bool below = false;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (below) {
      out.push_back(parts[i]);
    } else if (parts[i] == kMessagesFolder) {
      below = true;
    }
  }
  return out;
}

bool isMessageEntry(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string file = util::ASCIILower(name.substr(slash + 1));
  if (file.size() <= 12 || !util::HasPrefix(file, "message_") || !util::HasSuffix(file, ".xml")) return false;
  bool below = false;
  for (std::string_view part : util::Split(name.substr(0, slash), '/')) {
    if (part == kMessagesFolder) below = true;
    if (part == kAttachmentsFolder) return false;
  }
  return below;
}

FolderKind classify(const std::vector<std::string_view>& folders) {
  for (std::string_view f : folders) {
    if (tbdrop::isExcludedClass(f) || tbdrop::isOutboxClass(f) || tbdrop::isFeedClass(f)) {
      return FolderKind::Left;
    }
  }
  if (!folders.empty() && (tbdrop::isSentClass(folders.back()) || tbdrop::isDraftsClass(folders.back()))) {
    return FolderKind::Outgoing;
  }
  return FolderKind::Received;
}

ErrorOr<mbox::Drop> Open(const std::string& path) {
  auto d = mbox::OpenZipDrop(path, "olm archive", isMessageEntry);
  if (d && d->Streams.empty()) return Err("no messages found in " + util::BaseName(path));
  return d;
}

util::Time olmTime(std::string_view s) {
  s = util::TrimSpace(s);
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, &pos, 4, &y) || !expect(s, &pos, '-') || !digits(s, &pos, 2, &mo) || !expect(s, &pos, '-') ||
      !digits(s, &pos, 2, &d)) {
    return {};
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != ' ')) return {};
  ++pos;
  if (!digits(s, &pos, 2, &h) || !expect(s, &pos, ':') || !digits(s, &pos, 2, &mi) || !expect(s, &pos, ':') ||
      !digits(s, &pos, 2, &sec)) {
    return {};
  }
  if (mo < 1 || mo > 12 || d < 1 || d > util::DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return {};
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return {};
  }
  int32_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' || s[pos] == 'z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      const int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0;
      if (!digits(s, &pos, 2, &oh) || !expect(s, &pos, ':') || !digits(s, &pos, 2, &om) || oh > 23 ||
          om > 59) {
        return {};
      }
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  if (pos != s.size()) return {};
  util::Time t;
  t.unix_secs = util::UnixFromCivil(y, mo, d, h, mi, sec) - offset;
  t.offset = offset;
  t.valid = true;
  return t;
}

ErrorOr<store::Message> mapItem(const Item& it, bool outgoing_folder, const std::set<std::string>& own,
                                const std::string& source_id, std::string raw_ref) {
  mail::Parsed m;
  m.Subject = std::string(util::TrimSpace(it.Subject));
  std::vector<std::string> from = addresses(it.From);
  if (from.empty()) from = addresses(it.Sender);
  if (!from.empty()) m.From = std::move(from.front());
  m.To = addresses(it.To);
  m.Cc = addresses(it.Cc);
  m.MessageID = mail::firstMsgID(it.MessageID);

  // The time it was sent; drafts and some received mail have only the
  // time it arrived.
  util::Time t = olmTime(it.SentTime);
  if (t.IsZero()) t = olmTime(it.ReceivedTime);
  m.TS = util::FormatRFC3339(t);

  // No References or In-Reply-To are kept: the key comes from the
  // message's own id, or its subject.
  m.ThreadKey = mail::threadKey("", "", m.Subject, m.MessageID);

  // The plain body of an HTML message is often the same HTML again.
  const std::string& html = !it.HTMLBody.empty() ? it.HTMLBody : (truthy(it.HasHTML) ? it.Body : it.HTMLBody);
  if (!util::TrimSpace(html).empty()) {
    m.BodyText = mail::htmlToText(html);
  } else {
    m.BodyText = std::string(util::TrimSpace(it.Body));
  }

  if (m.From.empty() && m.Subject.empty() && m.BodyText.empty() && m.MessageID.empty()) {
    return Err("empty message (no sender, subject, body, or id)");
  }
  const std::string direction = ingest::Direction(m.From, own, outgoing_folder || truthy(it.IsOutgoing));

  for (const std::string& name : it.AttachmentNames) {
    if (!name.empty()) m.AttachmentNames.push_back(name);
  }
  m.HasAttachments = !m.AttachmentNames.empty();
  return ingest::ToMessage(std::move(m), source_id, direction, std::move(raw_ref));
}

}  // namespace zc::olmdrop
