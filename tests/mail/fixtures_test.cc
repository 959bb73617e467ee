/*
 * Runs the message parser over a directory of real mbox files. The files are read in sorted order,
 * cut into raw messages and parsed with one fixed fallback time. The results are grouped by file
 * name in the order they had in the file, and the spot checks at the end pick messages by that
 * position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mail/parse.h"
#include "testutil/testutil.h"
#include "util/time.h"

namespace zc::mail {
namespace {

struct Message {
  std::string file;
  std::string raw;
};

// Splits an mbox file at lines that begin with "From " and drops those
// envelope lines.
std::vector<std::string> splitMbox(const std::string& data) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t next = pos;
    do {
      // The match starts at the line feed, so one step on lands on the "F". In "From a\nX\nFrom
      // b\nY\n" the hit is at 8 and the cut at 9: the first chunk keeps its closing line feed, and
      // an envelope line at pos itself is not found again.
      next = data.find("\nFrom ", next);
      if (next != std::string::npos) ++next;
    } while (next != std::string::npos && next == pos);
    size_t end = next == std::string::npos ? data.size() : next;
    std::string chunk = data.substr(pos, end - pos);
    if (chunk.starts_with("From ")) {
      size_t nl = chunk.find('\n');
      chunk = nl == std::string::npos ? "" : chunk.substr(nl + 1);
    }
    if (!chunk.empty()) out.push_back(chunk);
    pos = end;
  }
  return out;
}

std::vector<Message> allFixtureMessages() {
  std::vector<Message> out;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZC_FIXTURES) + "/mbox", ec)) {
    if (e.path().extension() == ".mbox") files.push_back(e.path());
  }
  // A missing directory gives an empty loop and sets ec, so it is reported here instead of thrown.
  EXPECT_FALSE(ec) << ec.message();
  // Directory order is unspecified; sorting keeps runs alike.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (std::string& raw : splitMbox(testutil::ReadFile(f.string()))) {
      out.push_back({f.filename().string(), std::move(raw)});
    }
  }
  return out;
}

TEST(FixturesTest, EveryRealMessageParses) {
  auto messages = allFixtureMessages();
  // Without this a nearly empty directory would pass the loop below untested.
  ASSERT_GE(messages.size(), 20u);
  util::Time fallback{1262304000, 0, true};  // 2010-01-01T00:00:00Z
  std::map<std::string, std::vector<Parsed>> by_file;
  for (const Message& m : messages) {
    SCOPED_TRACE(m.file);
    auto p = Parse(m.raw, fallback);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    by_file[m.file].push_back(std::move(*p));
  }

  // Spot checks against what the files say.
  const Parsed& outlook = by_file["perceval-mbox_multipart.mbox"].at(0);
  EXPECT_EQ(outlook.From, "yves.yang@example.com");
  EXPECT_EQ(outlook.To, std::vector<std::string>{"esl-dev@eclipse.org"});
  EXPECT_EQ(outlook.TS, "2009-11-12T03:29:24+01:00");
  EXPECT_EQ(outlook.MessageID, "019801ca633f$f4376140$dca623c0$@yang@example.com");
  EXPECT_TRUE(outlook.BodyText.starts_with("technology.esl Committers,")) << outlook.BodyText;

  const Parsed& reply = by_file["tika-complex.mbox"].at(1);
  EXPECT_EQ(reply.TS, "2009-05-31T22:30:49-07:00");
  EXPECT_EQ(reply.ThreadKey, "C649564F.1435F%jothipn@yahoo-inc.com");
  EXPECT_EQ(reply.Subject, "Re: question about when shuffle/sort start working");

  const auto& no_fields = by_file["perceval-mbox_no_fields.mbox"];
  // The unchecked indexes below need this count.
  ASSERT_EQ(no_fields.size(), 6u);
  EXPECT_EQ(no_fields[3].ThreadKey, "subj:[list-name] protocol buffers anyone?");
  EXPECT_EQ(no_fields[4].TS, "2010-01-01T00:00:00Z");  // empty Date field
  EXPECT_EQ(no_fields[5].TS, "2010-01-01T00:00:00Z");  // "RANDOM_Wed, ..."

  const Parsed& html = by_file["tika-single_mail.mbox"].at(0);
  EXPECT_TRUE(html.BodyText.starts_with("Ent")) << html.BodyText;
  EXPECT_EQ(html.BodyText.find('<'), std::string::npos);
}

}  // namespace
}  // namespace zc::mail
