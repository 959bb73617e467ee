#include "ingest/gmail_labels.h"

#include <algorithm>
#include <array>

#include "mail/decode_header.h"
#include "util/text.h"

namespace zc::ingest {
namespace {

struct Name {
  std::string_view lower;  // as util::ToLower gives it
  LabelClass cls;
};

// Gmail's names for its sent, spam and trash labels, lower-cased: English
// (the takeout's "Sent", the IMAP folder "Sent Mail", British "Bin"), then
// the languages Gmail is most used in. A label the user made with one of
// these names is taken for Gmail's own: the names are Gmail's, and its
// labels cannot be told from the user's by the header alone.
constexpr std::array kNames = {
    Name{"sent", LabelClass::Sent},
    Name{"sent mail", LabelClass::Sent},
    Name{"spam", LabelClass::Excluded},
    Name{"trash", LabelClass::Excluded},
    Name{"bin", LabelClass::Excluded},
    // German
    Name{"gesendet", LabelClass::Sent},
    Name{"papierkorb", LabelClass::Excluded},
    // French
    Name{"messages envoyés", LabelClass::Sent},
    Name{"envoyés", LabelClass::Sent},
    Name{"corbeille", LabelClass::Excluded},
    Name{"pourriels", LabelClass::Excluded},
    // Spanish, Portuguese
    Name{"enviados", LabelClass::Sent},
    Name{"e-mails enviados", LabelClass::Sent},
    Name{"papelera", LabelClass::Excluded},
    Name{"lixeira", LabelClass::Excluded},
    Name{"lixo", LabelClass::Excluded},
    // Italian
    Name{"posta inviata", LabelClass::Sent},
    Name{"cestino", LabelClass::Excluded},
    // Dutch
    Name{"verzonden berichten", LabelClass::Sent},
    Name{"verzonden", LabelClass::Sent},
    Name{"prullenbak", LabelClass::Excluded},
    // Polish
    Name{"wysłane", LabelClass::Sent},
    Name{"kosz", LabelClass::Excluded},
    // Swedish, Danish, Norwegian
    Name{"skickat", LabelClass::Sent},
    Name{"skräppost", LabelClass::Excluded},
    Name{"papperskorgen", LabelClass::Excluded},
    Name{"sendt post", LabelClass::Sent},
    Name{"sendte e-mails", LabelClass::Sent},
    Name{"papirkurv", LabelClass::Excluded},
    // Russian
    Name{"отправленные", LabelClass::Sent},
    Name{"спам", LabelClass::Excluded},
    Name{"корзина", LabelClass::Excluded},
    // Greek
    Name{"απεσταλμένα", LabelClass::Sent},
    Name{"ανεπιθύμητα", LabelClass::Excluded},
    Name{"κάδος απορριμμάτων", LabelClass::Excluded},
    // Japanese
    Name{"送信済みメール", LabelClass::Sent},
    Name{"迷惑メール", LabelClass::Excluded},
    Name{"ゴミ箱", LabelClass::Excluded},
};

constexpr std::string_view kHeader = "x-gmail-labels";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

LabelClass GmailLabelClass(std::string_view label) {
  const std::string lower = util::ToLower(util::TrimSpace(label));
  for (const Name& n : kNames) {
    if (n.lower == lower) return n.cls;
  }
  return LabelClass::Other;
}

std::vector<std::string> SplitGmailLabels(std::string_view value) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  auto finish = [&] {
    std::string label(util::TrimSpace(cur));
    if (label.find("=?") != std::string::npos) label = mail::decodeHeader(label);
    if (!label.empty()) out.push_back(std::move(label));
    cur.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        cur += value[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      finish();
    } else {
      cur += c;
    }
  }
  finish();
  return out;
}

std::string GmailLabelsHeader(std::string_view raw, bool* found) {
  *found = false;
  std::string value;
  bool in_header = false;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view line = raw.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header block
    if (isBlank(line.front())) {
      // A folded line continues the header before it.
      if (in_header) value.append(line);
      continue;
    }
    if (*found) break;  // the first such header counts
    const size_t colon = line.find(':');
    in_header =
        colon != std::string_view::npos && util::EqualFold(util::TrimSpace(line.substr(0, colon)), kHeader);
    if (in_header) {
      *found = true;
      value.assign(line.substr(colon + 1));
    }
  }
  return std::string(util::TrimSpace(value));
}

LabelClass ClassByLabels(std::string_view raw) {
  bool found = false;
  const std::string value = GmailLabelsHeader(raw, &found);
  if (!found) return LabelClass::Other;
  LabelClass cls = LabelClass::Other;
  for (const std::string& label : SplitGmailLabels(value)) {
    const LabelClass c = GmailLabelClass(label);
    if (c == LabelClass::Excluded) return c;
    if (c == LabelClass::Sent) cls = c;
  }
  return cls;
}

}  // namespace zc::ingest
