#pragma once

#include <string_view>

// What a mail folder is for, told from its name alone: the rules every
// route that reads a mail program's folders (Thunderbird's, Apple Mail's,
// an Outlook for Mac archive's) shares. Each takes one level of a folder's
// name and is case-blind; numbered copies ("Sent-1", "Trash-2") count as
// the folder they copy.
namespace zc::folders {

// Why a deleted/junk-class folder is listed but never collected.
inline constexpr std::string_view kExcludedReason = "deleted/junk-class folder — never collected";

// Whether a folder entry's name is sent-class (Sent, Sent Items, Outbox,
// Απεσταλμένα, numbered copies such as Sent-1), case-blind.
bool IsSentClass(std::string_view name);
// Whether a folder's level name is deleted/junk-class (Trash, Deleted
// Items, Junk E-mail, Spam, Bin, Κάδος απορριμμάτων, ...), case-blind.
bool IsExcludedClass(std::string_view name);
// Whether a folder holds mail still waiting to be sent (Outbox,
// Εξερχόμενα, numbered copies), case-blind. Thunderbird counts such a
// folder as sent-class; archives of other mail clients leave it out.
bool IsOutboxClass(std::string_view name);
// Whether a folder holds news feed items rather than mail (RSS Feeds),
// case-blind.
bool IsFeedClass(std::string_view name);
// Whether a folder holds drafts (Drafts, Draft, Πρόχειρα, numbered
// copies), case-blind.
bool IsDraftsClass(std::string_view name);

}  // namespace zc::folders
