#include <gtest/gtest.h>

#include "cli/cli.h"

namespace zc::cli {
namespace {

using Args = std::vector<std::string>;

TEST(FlagsFirstTest, MovesFlagsAndTheirValuesAhead) {
  struct Case {
    Args in, want;
  };
  const Case cases[] = {
      {{"a.mbox", "--self", "A", "--kind=outlook"}, {"--self", "A", "--kind=outlook", "a.mbox"}},
      {{"--yes", "A"}, {"--yes", "A"}},
      {{"a.mbox", "--self"}, {"--self", "a.mbox"}},
      {{"x", "", "-", "--db=", "y"}, {"-", "--db=", "x", "", "y"}},
      {{"--self", "--kind", "x"}, {"--self", "--kind", "x"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(flagsFirst(c.in), c.want);
  }
}

TEST(FlagSetTest, ParsesValuesBooleansAndStopsAtPositionals) {
  struct Case {
    Args in;
    std::string db;
    bool json;
    Args rest;
  };
  const Case cases[] = {
      {{"--db", "x.db", "--json"}, "x.db", true, {}},
      {{"-db=a", "-db=b"}, "b", false, {}},       // last value wins
      {{"--db", "-weird"}, "-weird", false, {}},  // a value may start with "-"
      {{"--db="}, "", false, {}},
      {{"--json=false", "--json=T"}, "", true, {}},
      {{"a", "--json"}, "", false, {"a", "--json"}},  // parsing stops at "a"
      {{"--json", "--", "--db", "x"}, "", true, {"--db", "x"}},
      {{"-", "--json"}, "", false, {"-", "--json"}},
      {{"--json", "A"}, "", true, {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    FlagSet fs("status");
    const std::string* db = fs.String("db", "", "orvel.db path");
    const bool* json = fs.Bool("json", "machine-readable output");
    fs.Parse(c.in);
    EXPECT_EQ(*db, c.db);
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, UsageListsFlagsByNameWithQuotedDefaults) {
  FlagSet fs("drop");
  fs.String("self", "", "who");
  fs.String("kind", "gmail", "source kind");
  fs.Bool("all", "everything");
  EXPECT_EQ(fs.Usage(),
            "Usage of drop:\n"
            "  -all\n    \teverything\n"
            "  -kind string\n    \tsource kind (default \"gmail\")\n"
            "  -self string\n    \twho\n");
}

TEST(SplitSelfTest, TrimsAndDropsEmptyParts) {
  EXPECT_EQ(splitSelf(" A.B , c ,"), (Args{"A.B", "c"}));
  EXPECT_EQ(splitSelf(",,"), Args{});
  EXPECT_EQ(splitSelf("\xc2\xa0x@y\t"), Args{"x@y"});
}

}  // namespace
}  // namespace zc::cli
