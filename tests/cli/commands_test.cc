#include "cli/commands.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/text.h"

namespace zc::cli {
namespace {

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Every line of `text` within 80 code points.
void expectNarrow(const std::string& name, const std::string& text) {
  for (std::string_view line : util::Split(text, '\n')) {
    EXPECT_LE(codePoints(std::string(line)), 80u) << name << ": " << line;
  }
}

TEST(CommandTableTest, UsageAndEveryHelpFitEightyColumns) {
  expectNarrow("usage", usageText());
  for (const CommandDoc& c : commandTable()) expectNarrow(c.Word, commandHelp(c));
}

// A flag the usage shows for a command is one the command has: the usage
// and the flag set cannot drift apart.
TEST(CommandTableTest, SynopsisNamesOnlyDefinedFlags) {
  const std::regex flag(R"(--([a-z][a-z-]*))");
  for (const CommandDoc& c : commandTable()) {
    std::set<std::string> defined;
    for (const FlagDoc& f : c.Flags) defined.insert(f.Name);
    for (const std::string& piece : c.Synopsis) {
      // What follows "--" in schedule's synopsis is the scheduled command's.
      const std::string own = piece.substr(0, piece.find(" -- "));
      for (std::sregex_iterator it(own.begin(), own.end(), flag), end; it != end; ++it) {
        EXPECT_TRUE(defined.count((*it)[1])) << c.Word << ": --" << (*it)[1];
      }
    }
  }
}

// The man page and each completion script name every command and every
// flag of the table.
TEST(CommandTableTest, ManPageAndCompletionsListEveryCommandAndFlag) {
  struct Out {
    std::string name, text, flag_prefix;
  };
  const Out outs[] = {
      {"man", manPage(), "\\-\\-"},
      {"zsh", completionScript("zsh"), "--"},
      {"bash", completionScript("bash"), "--"},
      {"fish", completionScript("fish"), "-l '"},
  };
  for (const Out& o : outs) {
    SCOPED_TRACE(o.name);
    ASSERT_FALSE(o.text.empty());
    for (const CommandDoc& c : commandTable()) {
      std::string word = c.Word;
      if (o.name == "man") word = std::regex_replace(word, std::regex("-"), "\\-");
      EXPECT_NE(o.text.find(word), std::string::npos) << c.Word;
      for (const FlagDoc& f : c.Flags) {
        std::string name = f.Name;
        if (o.name == "man") name = std::regex_replace(name, std::regex("-"), "\\-");
        EXPECT_NE(o.text.find(o.flag_prefix + name), std::string::npos) << c.Word << " " << f.Name;
      }
    }
  }
  EXPECT_EQ(completionScript("tcsh"), "");
}

TEST(WrapWordsTest, BreaksAtBlanksWithinTheWidth) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 10, {""}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 13, {"one two three"}},
      // Counted in code points, not bytes.
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9", 7, {"\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9"}},
      {"averyveryverylongword x", 5, {"averyveryverylongword", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrapWords(c.text, c.width), c.want);
  }
}

}  // namespace
}  // namespace zc::cli
