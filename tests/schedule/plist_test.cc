#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule/schedule.h"
#include "testutil/testutil.h"

namespace zc::schedule {
namespace {

struct AgentCase {
  const char* name;
  Agent agent;
};

// Agents whose words and paths hold what XML must escape, a tab, non-ASCII
// text and spaces, beside a plain one.
std::vector<AgentCase> agents() {
  return {
      {"plain",
       {{"/usr/local/bin/zelvar-collect", "drop-thunderbird"},
        3600,
        "/Users/ana/Library/Logs/Zelvar/collect.log"}},
      {"markup characters",
       {{"/Applications/A & B <tools>/zelvar-collect", "drop-applemail", "--account", "\"me\" <a&b@x.org>",
         "it's"},
        60,
        "/Users/o'neil/Logs & <more>/collect.log"}},
      {"entity look-alikes stay text",
       {{"/opt/zc", "drop-thunderbird", "--server", "&amp;", "&#38;", "a;b&c"}, 86400, "/tmp/&lt;.log"}},
      {"tab, spaces and non-ASCII",
       {{"/Users/zoë/Mail Tools/zelvar-collect", "drop-thunderbird", "--self", "Zoë\tÖsterreich ☺"},
        900,
        "/Users/zoë/Library/Logs/Zelvar/collect.log"}},
  };
}

// Python's plistlib reads the file (an independent reader): the words,
// the interval and both log paths, one per line, as JSON strings.
std::vector<std::string> readByPlistlib(const std::string& path) {
  const char* script =
      "import json, plistlib, sys\n"
      "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "for a in p['ProgramArguments']: print(json.dumps(a))\n"
      "print(p['StartInterval'])\n"
      "print(json.dumps(p['StandardOutPath']))\n"
      "print(json.dumps(p['StandardErrorPath']))\n"
      "print(p['Label'], p['RunAtLoad'], p['EnvironmentVariables'])\n";
  const testutil::CliResult r = testutil::Run("/usr/bin/env", {"python3", "-c", script, path}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < r.out.size()) {
    const size_t nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return lines;
}

// A JSON string of UTF-8 text as Python's json.dumps writes it by default
// (non-ASCII as \u escapes): enough for the texts of these cases.
std::string pyJSON(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
      i += n;
    }
  }
  return out + "\"";
}

TEST(AgentPlistTest, WrittenThenReadBackByPlistlibAndByTheReader) {
  testutil::TempDir dir;
  for (const AgentCase& c : agents()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(CheckArgs(c.agent.Args));
    const std::string text = AgentPlist(c.agent);
    const std::string path = dir / "agent.plist";
    testutil::WriteFile(path, text);

    std::vector<std::string> want;
    for (const std::string& a : c.agent.Args) want.push_back(pyJSON(a));
    want.push_back(std::to_string(c.agent.EverySeconds));
    want.push_back(pyJSON(c.agent.LogPath));
    want.push_back(pyJSON(c.agent.LogPath));
    want.push_back("com.zelvar.collect True {'ZELVAR_COLLECT_SCHEDULED': '1'}");
    EXPECT_EQ(readByPlistlib(path), want);

    auto back = ParseAgentPlist(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Args, c.agent.Args);
    EXPECT_EQ(back->EverySeconds, c.agent.EverySeconds);
    EXPECT_EQ(back->LogPath, c.agent.LogPath);
  }
}

// A property list another tool rewrote may carry numeric character
// references; they read as the characters they name. One that names no
// character XML allows stays as it stands.
TEST(AgentPlistTest, NumericReferencesReadAsTheirCharacters) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>Label</key>\n\t<string>com.zelvar.collect</string>\n"
      "\t<key>ProgramArguments</key>\n\t<array>\n"
      "\t\t<string>/A &#38; B/zc</string>\n"
      "\t\t<string>&#x3C;&#x263a;&#9;&#X41;&#0;&#1;&#xD800;&#xFFFE;&#1114112;&#;&#x;</string>\n"
      "\t</array>\n"
      "\t<key>StartInterval</key>\n\t<integer>60</integer>\n"
      "\t<key>StandardOutPath</key>\n\t<string>/tmp/&#233;.log</string>\n"
      "</dict>\n</plist>\n";
  auto agent = ParseAgentPlist(text);
  ASSERT_TRUE(agent) << agent.error().Message();
  const std::vector<std::string> want = {"/A & B/zc",
                                         "<\u263a\t&#X41;&#0;&#1;&#xD800;&#xFFFE;&#1114112;&#;&#x;"};
  EXPECT_EQ(agent->Args, want);
  EXPECT_EQ(agent->LogPath, "/tmp/\u00e9.log");
}

}  // namespace
}  // namespace zc::schedule
