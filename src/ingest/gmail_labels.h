#pragma once

#include <string>
#include <string_view>
#include <vector>

// Gmail's labels. A takeout from Google puts every message of an account in
// one mbox file and tells its folders apart only by each message's
// X-Gmail-Labels header; Gmail's folders seen through IMAP (under
// "[Gmail]") carry the same names.
namespace zc::ingest {

// What one of Gmail's own labels says of a message.
enum class LabelClass {
  Other,     // Inbox, Important, categories, the user's own labels
  Sent,      // sent by the user
  Excluded,  // spam or trash: never collected
};

// The class of a label or [Gmail] folder name: Gmail's English names
// (Sent, Sent Mail, Spam, Trash, Bin) and their names in the languages
// Gmail shows them in, compared whole and case-blind.
LabelClass GmailLabelClass(std::string_view label);

// The labels of an X-Gmail-Labels value: separated by commas, blanks
// around each dropped; a label holding a comma is written in double quotes
// (a backslash in them keeps the next character as it is). Encoded words
// are decoded. Empty labels are dropped.
std::vector<std::string> SplitGmailLabels(std::string_view value);

// The value of the X-Gmail-Labels header of a raw message (folded lines
// joined), looked for in its header block only; empty when there is none.
// `found` tells an empty header from none.
std::string GmailLabelsHeader(std::string_view raw, bool* found);

// What the labels of a raw message say of it: Excluded when any label is
// spam or trash, else Sent when one is sent mail, else Other (also when
// the message has no label header).
LabelClass ClassByLabels(std::string_view raw);

}  // namespace zc::ingest
