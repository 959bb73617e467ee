/*
 * Checks how a mail folder's name alone decides its class: sent, excluded, outbox, feed or drafts.
 * Each test walks a table of names and asks several predicates about every one, so a name that
 * wrongly falls into a second class fails too. The classes are not all disjoint: Outbox counts as
 * sent in the first table and as outbox in the second.
 */
#include "folders/folder_class.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zc::folders {
namespace {

TEST(FolderClassTest, SentAndDeletedJunkNames) {
  struct Case {
    std::string_view name;
    bool sent, excluded;
  };
  // The whole name must match, in any letter case, Greek included. A hyphen with digits after it
  // is allowed, so Sent-1 passes while Sent- does not. Singular and plural are separate entries:
  // Sent Item counts, Sent Message does not.
  const Case cases[] = {
      {"Sent", true, false},
      {"sent items", true, false},
      {"Sent Item", true, false},
      {"SENT MESSAGES", true, false},
      {"Outbox", true, false},
      {"Sent-1", true, false},
      {"Απεσταλμένα", true, false},
      {"ΑΠΕΣΤΑΛΜΈΝΑ", true, false},
      {"Εξερχόμενα-12", true, false},
      {"Sent Message", false, false},
      {"Sent Mail", false, false},
      {"Sent-", false, false},
      {"My Sent", false, false},
      {"Trash", false, true},
      {"Deleted Items", false, true},
      {"deleted messages", false, true},
      {"Deleted", false, true},
      {"Junk", false, true},
      {"Junk E-mail", false, true},
      {"Junk Email", false, true},
      {"SPAM", false, true},
      {"Bin", false, true},
      {"Bulk Mail", false, true},
      {"Trash-2", false, true},
      {"Κάδος απορριμμάτων", false, true},
      {"Κάδος", false, true},
      {"Διαγραμμένα", false, true},
      {"Ανεπιθύμητα", false, true},
      {"Deleted Item", false, false},
      {"Trashcan", false, false},
      {"Binary", false, false},
      {"INBOX", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSentClass(c.name), c.sent);
    EXPECT_EQ(IsExcludedClass(c.name), c.excluded);
  }
}

TEST(FolderClassTest, OutboxFeedAndDraftsFolders) {
  struct Case {
    std::string_view name;
    bool outbox, feed, drafts;
  };
  // Near misses guard against prefix or substring matching: Draftsman starts with a draft name and
  // My RSS Feeds ends with a feed name, yet neither belongs to a class.
  const Case cases[] = {
      {"Outbox", true, false, false},     {"OUTBOX-2", true, false, false},
      {"Εξερχόμενα", true, false, false}, {"Out box", false, false, false},
      {"RSS Feeds", false, true, false},  {"rss", false, true, false},
      {"RSS Feed", false, true, false},   {"My RSS Feeds", false, false, false},
      {"Drafts", false, false, true},     {"draft", false, false, true},
      {"ΠΡΌΧΕΙΡΑ", false, false, true},   {"Drafts-1", false, false, true},
      {"Draftsman", false, false, false}, {"Inbox", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsOutboxClass(c.name), c.outbox);
    EXPECT_EQ(IsFeedClass(c.name), c.feed);
    EXPECT_EQ(IsDraftsClass(c.name), c.drafts);
  }
}

}  // namespace
}  // namespace zc::folders
