/*
 * Tests a folder name against one case-blind pattern per class, each compiled on first use and
 * kept for later calls. The classes are not exclusive: "Outbox-2" is both sent-class and
 * outbox-class.
 */
#include "folders/folder_class.h"

#include <re2/re2.h>

namespace zc::folders {
namespace {

const RE2& sentPattern() {
  static const RE2 re("(?i)^(sent( items?| messages)?|outbox|απεσταλμένα|εξερχόμενα)(-[0-9]+)?$");
  return re;
}

const RE2& excludedPattern() {
  // "Junk", "Junk Email" and "Junk E-mail" match, but "Junk Mail" does not.
  static const RE2 re(
      "(?i)^(deleted( items| messages)?|trash|junk( e-?mail)?|spam|bin|bulk mail|διαγραμμένα|"
      "κάδος( απορριμμάτων)?|ανεπιθύμητα)(-[0-9]+)?$");
  return re;
}

const RE2& outboxPattern() {
  // Both words also stand in sentPattern; one added only here would not be sent-class.
  static const RE2 re("(?i)^(outbox|εξερχόμενα)(-[0-9]+)?$");
  return re;
}

const RE2& feedPattern() {
  static const RE2 re("(?i)^rss( feeds?)?(-[0-9]+)?$");
  return re;
}

const RE2& draftsPattern() {
  // Case is folded but accents are not: "Προχειρα" fails.
  static const RE2 re("(?i)^(drafts?|πρόχειρα)(-[0-9]+)?$");
  return re;
}

}  // namespace

// The whole name must match, so "Mail/Sent" or "Sent-" gives false.
bool IsSentClass(std::string_view name) { return RE2::FullMatch(name, sentPattern()); }

bool IsExcludedClass(std::string_view name) { return RE2::FullMatch(name, excludedPattern()); }

bool IsOutboxClass(std::string_view name) { return RE2::FullMatch(name, outboxPattern()); }

bool IsFeedClass(std::string_view name) { return RE2::FullMatch(name, feedPattern()); }

bool IsDraftsClass(std::string_view name) { return RE2::FullMatch(name, draftsPattern()); }

}  // namespace zc::folders
