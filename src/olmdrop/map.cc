/*
 * Decides which entries of an Outlook archive are messages, how each folder is treated, and what
 * row a message becomes. Open hashes the file and stops at the first message entry; Run then walks
 * the archive again, choosing entries with isMessageEntry, folderPath and classify. Each parsed
 * item goes to mapItem, which builds a message from the archive's fields and, where a raw source
 * parses, uses that message only to fill the gaps in it. The functions share no state.
 */
#include <cstdlib>
#include <string>
#include <utility>

#include "folders/folder_class.h"
#include "mail/fields.h"
#include "mail/html.h"
#include "mail/parse.h"
#include "olmdrop/olmdrop.h"
#include "olmdrop/zip.h"
#include "util/files.h"
#include "util/sha256.h"
#include "util/text.h"

namespace zc::olmdrop {
namespace {

// Both names are compared with a whole path level, letter case included; only the file name is
// matched case-blind.
constexpr std::string_view kMessagesFolder = "com.microsoft.__Messages";
constexpr std::string_view kAttachmentsFolder = "com.microsoft.__Attachments";

// Reads `n` digits at `*pos` of `s` into `*out`.
bool digits(std::string_view s, size_t* pos, int n, int* out) {
  // A failed read leaves `*pos` and `*out` as they were; both are set only after the last digit
  // has passed.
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

// Steps over `c` only when it is there, so a failed call leaves `*pos` in place.
bool expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

// A stored number such as "1E0" (the flags are written as floating point).
bool truthy(const std::string& number) {
  const std::string_view t = util::TrimSpace(number);
  if (t.empty()) return false;
  // strtod needs a terminated string, which a view does not promise.
  const std::string copy(t);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // An `end` still at the start means no number was read, so "true" counts as false; "1E0" reads
  // as 1 and is true, "0E0" is false.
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
  // The last part is the file name, so the loop stops one short of it.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Tested before the name, so a second messages folder further down is kept as an ordinary
    // level.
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
  // "message_" and ".xml" make 12 characters, so a longer name has at least one between them;
  // "message_.xml" is refused.
  if (file.size() <= 12 || !util::HasPrefix(file, "message_") || !util::HasSuffix(file, ".xml")) return false;
  bool below = false;
  for (std::string_view part : util::Split(name.substr(0, slash), '/')) {
    if (part == kMessagesFolder) below = true;
    // An attachments folder rules the entry out at any level, which is why the loop runs on after
    // the messages folder is found.
    if (part == kAttachmentsFolder) return false;
  }
  return below;
}

FolderKind classify(const std::vector<std::string_view>& levels) {
  // Every level is checked before the sent test, so a sent folder inside a deleted one is Left.
  for (std::string_view f : levels) {
    if (folders::IsExcludedClass(f) || folders::IsOutboxClass(f) || folders::IsFeedClass(f)) {
      return FolderKind::Left;
    }
  }
  // Only the innermost level counts here, and an empty path, which has no back(), falls through to
  // Received.
  if (!levels.empty() && (folders::IsSentClass(levels.back()) || folders::IsDraftsClass(levels.back()))) {
    return FolderKind::Outgoing;
  }
  return FolderKind::Received;
}

ErrorOr<mbox::Drop> Open(const std::string& path) {
  auto hash = util::HashFile(path);
  if (!hash) return Fail(hash.error());
  auto zr = ZipReader::Open(path);
  if (!zr) return Fail(zr.error());
  mbox::Drop d;
  d.Path = path;
  // The hash later begins the reference of each message read: "<hash>#olm:<entry>".
  d.ContainerHash = std::move(*hash);
  const std::string base = util::BaseName(path);
  // Damage is no error here: the note travels in the Drop, and Run passes it to the sink.
  if (!(*zr)->Damage().empty()) {
    d.Note = "read " + base + ": damaged archive: " + (*zr)->Damage() +
             "; its messages are read from the entries' own headers";
  }
  // Only as far as the first message: the run walks the archive again.
  ZipEntry e;
  for (;;) {
    auto more = (*zr)->Next(&e);
    if (!more) return Wrap("open olm archive", more.error());
    if (!*more) return Err("no messages found in " + base);
    if (isMessageEntry(e.Name)) return d;
  }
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
  // The month is checked before DaysInMonth is asked about it. A leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > util::DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59) return {};
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // Fractional digits are checked but not kept, and a bare "." or "," makes the whole value no
    // time.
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
      // "-05:30" gives -(18000 + 1800) = -19800 seconds.
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // Also catches an unknown zone letter, which the branches above leave unread.
  if (pos != s.size()) return {};
  util::Time t;
  // The clock reading is taken as UTC, then the offset is removed: 10:00 at "+02:00" loses 7200
  // seconds and is stored as 08:00 UTC.
  t.unix_secs = util::UnixFromCivil(y, mo, d, h, mi, sec) - offset;
  t.offset = offset;
  t.valid = true;
  return t;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Message ids as a header holds them: the archive keeps In-Reply-To and
// References without angle brackets, as it keeps the Message-ID.
std::string angled(std::string_view ids) {
  // Text with any "<" is taken to have its brackets already and is returned unchanged.
  if (ids.find('<') != std::string_view::npos) return std::string(ids);
  std::string out;
  size_t i = 0;
  while (i < ids.size()) {
    while (i < ids.size() && (blank(ids[i]) || ids[i] == ',')) ++i;
    const size_t start = i;
    while (i < ids.size() && !blank(ids[i]) && ids[i] != ',') ++i;
    // Separators at the end leave an empty run, which must not become "<>". "a@x, b@x" gives
    // "<a@x> <b@x>".
    if (i > start) {
      if (!out.empty()) out += ' ';
      out += '<';
      out.append(ids.substr(start, i - start));
      out += '>';
    }
  }
  return out;
}

// The message as the archive's own fields describe it.
mail::Parsed fromFields(const Item& it) {
  mail::Parsed m;
  m.Subject = std::string(util::TrimSpace(it.Subject));
  std::vector<std::string> from = addresses(it.From);
  // Sender stands in only when From yields no address; of several, the first is used.
  if (from.empty()) from = addresses(it.Sender);
  if (!from.empty()) m.From = std::move(from.front());
  m.To = addresses(it.To);
  m.Cc = addresses(it.Cc);
  m.MessageID = mail::firstMsgID(it.MessageID);

  // The time it was sent; drafts and some received mail have only the
  // time it arrived.
  util::Time t = olmTime(it.SentTime);
  // A sent time that olmTime cannot read falls back in the same way as a missing one.
  if (t.IsZero()) t = olmTime(it.ReceivedTime);
  m.TS = util::FormatRFC3339(t);

  // Subject and MessageID must be set by now, as the key may come from them.
  m.ThreadKey = mail::threadKey(angled(it.References), angled(it.InReplyTo), m.Subject, m.MessageID);

  // The plain body of an HTML message is often the same HTML again.
  const std::string& html = !it.HTMLBody.empty() ? it.HTMLBody : (truthy(it.HasHTML) ? it.Body : it.HTMLBody);
  // With no HTML body and no HTML flag, `html` is the empty HTMLBody, so the plain body is used.
  if (!util::TrimSpace(html).empty()) {
    m.BodyText = mail::htmlToText(html);
  } else {
    m.BodyText = std::string(util::TrimSpace(it.Body));
  }
  for (const std::string& name : it.AttachmentNames) {
    if (!name.empty()) m.AttachmentNames.push_back(name);
  }
  m.HasAttachments = !m.AttachmentNames.empty();
  return m;
}

// The raw message parsed as any mail file is, with what it lacks taken
// from the archive's fields.
void fillFromFields(mail::Parsed& m, mail::Parsed f, const Item& it) {
  if (m.MessageID.empty()) m.MessageID = std::move(f.MessageID);
  if (m.TS.empty()) m.TS = std::move(f.TS);
  if (m.From.empty()) m.From = std::move(f.From);
  if (m.To.empty()) m.To = std::move(f.To);
  if (m.Cc.empty()) m.Cc = std::move(f.Cc);
  if (m.Subject.empty()) m.Subject = std::move(f.Subject);
  if (m.BodyText.empty()) m.BodyText = std::move(f.BodyText);
  // The names and the flag move together, so the flag cannot disagree with a list taken from the
  // fields.
  if (m.AttachmentNames.empty() && !f.AttachmentNames.empty()) {
    m.AttachmentNames = std::move(f.AttachmentNames);
    m.HasAttachments = true;
  }
  // A key from the reply chain or an id beats one from the subject.
  if (m.ThreadKey.empty() || util::HasPrefix(m.ThreadKey, "subj:")) {
    // Made anew from the merged message, so it must follow the filling of Subject and MessageID
    // above.
    std::string k = mail::threadKey(angled(it.References), angled(it.InReplyTo), m.Subject, m.MessageID);
    if (!k.empty()) m.ThreadKey = std::move(k);
  }
}

// Recipients, time and attachments do not count: a message with nothing else is still empty.
bool empty(const mail::Parsed& m) {
  return m.From.empty() && m.Subject.empty() && m.BodyText.empty() && m.MessageID.empty();
}

}  // namespace

ErrorOr<store::Message> mapItem(const Item& it, bool outgoing_folder, const std::set<std::string>& own,
                                const std::string& source_id, std::string raw_ref) {
  mail::Parsed m = fromFields(it);
  if (!util::TrimSpace(it.Source).empty()) {
    auto parsed = mail::Parse(it.Source);
    if (parsed) {
      // `m` is given up as the filler and then replaced by the merged message, so its moved-from
      // state is not read.
      fillFromFields(*parsed, std::move(m), it);
      m = std::move(*parsed);
    } else if (empty(m)) {
      return Err("source: " + parsed.error().Message());
    }
  }
  // Checked after the merge, so it also catches a source that parses but yields none of the four
  // fields.
  if (empty(m)) return Err("empty message (no sender, subject, body, or id)");
  // Must come before the next statement, which moves `m` away. Either the folder or the item's own
  // flag marks it as outgoing.
  const std::string direction = ingest::Direction(m.From, own, outgoing_folder || truthy(it.IsOutgoing));
  return ingest::ToMessage(std::move(m), source_id, direction, std::move(raw_ref));
}

}  // namespace zc::olmdrop
