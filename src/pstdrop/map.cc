/*
 * Turns the properties read from one Outlook item into a message for the store. The folder import
 * asks two filters first, one on the item's class and one on the folder's name, then passes the
 * properties and the sent-folder answer to the mapping. There each field is filled from its
 * preferred source and falls back to another only while still empty, so the order of the steps
 * decides which source wins.
 */
#include <re2/re2.h>

#include <array>
#include <string>
#include <utility>

#include "ingest/writer.h"
#include "mail/fields.h"
#include "mail/html.h"
#include "mail/parse.h"
#include "pstdrop/pstdrop.h"
#include "util/text.h"

namespace zc::pstdrop {
namespace {

// Rounds toward negative infinity where plain division rounds toward zero: -15 by 10 gives -2, not
// -1. Times before 1970 need this.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 100-ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kFiletimeEpoch = 116444736000000000;

}  // namespace

// An item without a readable class counts as mail. Names are compared whole, so a longer class
// that merely starts with a listed one passes.
bool isMailClass(const std::optional<std::string>& message_class) {
  static constexpr std::array<std::string_view, 12> kNotMail = {
      "IPM.Appointment",
      "IPM.Schedule.Meeting",
      "IPM.Schedule.Meeting.Request",
      "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}",
      "IPM.Contact",
      "IPM.AbchPerson",
      "IPM.Task",
      "IPM.Activity",
      "IPM.Post.Rss",
      "IPM.DistList",
  };
  if (!message_class) return true;
  for (std::string_view c : kNotMail) {
    // The array has more slots than names; the spare ones are empty and must not match an empty
    // class.
    if (!c.empty() && *message_class == c) return false;
  }
  return true;
}

// The whole trimmed name must match, in any letter case: "Sent Item" does, "Sent 2019" does not.
bool isSentFolder(std::string_view display_name) {
  static const re2::RE2 kSent("(?i)^(sent items?|sent|outbox|απεσταλμένα|εξερχόμενα)$");
  const std::string_view name = util::TrimSpace(display_name);
  return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kSent);
}

// Guesses the unit from the magnitude, so the largest threshold must be tested first.
// 1700000000000 is taken as milliseconds and gives 1700000000; zero stays an invalid time.
util::Time pstTime(int64_t v) {
  util::Time t;
  if (v == 0) return t;
  if (v > 1'000'000'000'000'000'000) {
    t.unix_secs = v / 1'000'000'000;
  } else if (v > 110'000'000'000'000'000) {
    // Whole seconds from the tick count, so every FILETIME fits.
    t.unix_secs = floorDiv(v - kFiletimeEpoch, 10'000'000);
  } else if (v > 1'000'000'000'000'000) {
    t.unix_secs = v / 1'000'000;
  } else if (v > 1'000'000'000'000) {
    t.unix_secs = v / 1'000;
  } else {
    t.unix_secs = v;
  }
  t.valid = true;
  return t;
}

std::string smtpish(std::string_view s) {
  static const re2::RE2 kExchangeName("^/[oO]=");
  s = util::TrimSpace(s);
  if (s.empty() || s.find('@') == std::string_view::npos) return "";
  if (re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), kExchangeName)) return "";
  std::vector<std::string> addrs = mail::parseAddrs(s);
  return addrs.empty() ? "" : std::move(addrs.front());
}

ErrorOr<store::Message> mapMessage(const Props& p, uint32_t nid, const std::string& folder, bool sent_class,
                                   const std::set<std::string>& own, const std::string& source_id,
                                   const std::string& hash) {
  // The stored header block, when there is one, says best who wrote to
  // whom and when.
  std::optional<mail::Parsed> headers = mail::ParseHeaderBlock(p.TransportHeaders);

  mail::Parsed m;
  m.Subject = std::string(util::TrimSpace(p.Subject));
  // Unlike the fields below, the subject prefers the item's own property over the header.
  if (m.Subject.empty() && headers) m.Subject = headers->Subject;
  if (headers) {
    m.MessageID = headers->MessageID;
    m.From = headers->From;
    m.To = headers->To;
    m.Cc = headers->Cc;
    m.TS = headers->TS;
  }
  if (m.From.empty()) m.From = smtpish(p.SenderEmail);
  if (m.MessageID.empty()) m.MessageID = mail::firstMsgID(p.InternetMessageID);
  if (m.To.empty()) m.To = mail::parseAddrs(p.DisplayTo);
  if (m.Cc.empty()) m.Cc = mail::parseAddrs(p.DisplayCc);
  if (m.TS.empty()) {
    util::Time t = pstTime(p.DeliveryTime);
    if (t.IsZero()) t = pstTime(p.SubmitTime);
    m.TS = util::FormatRFC3339(t);
  }

  if (headers && !headers->ThreadKey.empty()) {
    m.ThreadKey = headers->ThreadKey;
  } else {
    const std::string_view topic = util::TrimSpace(p.ConversationTopic);
    const std::string_view basis = topic.empty() ? std::string_view(m.Subject) : p.ConversationTopic;
    // Needs the final message id and subject, so it follows their fallbacks.
    m.ThreadKey = mail::threadKey(p.InternetReferences, p.InReplyTo, basis, m.MessageID);
  }

  m.BodyText = std::string(util::TrimSpace(p.Body));
  if (m.BodyText.empty() && !p.BodyHTML.empty()) m.BodyText = mail::htmlToText(p.BodyHTML);

  if (m.From.empty() && m.Subject.empty() && m.BodyText.empty() && m.MessageID.empty()) {
    return Err("empty message (no sender, subject, body, or id)");
  }
  // Reads the sender before the message is moved away below.
  const std::string direction = ingest::Direction(m.From, own, sent_class);

  m.AttachmentNames = p.AttachmentNames;
  m.HasAttachments = !m.AttachmentNames.empty();
  std::string raw_ref = hash + "#pst:" + folder + "#" + std::to_string(nid);
  return ingest::ToMessage(std::move(m), source_id, direction, std::move(raw_ref));
}

}  // namespace zc::pstdrop
