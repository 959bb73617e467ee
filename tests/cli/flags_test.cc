/*
 * Checks command-line parsing, which runs in two stages: flagsFirst moves flags and their values
 * ahead of the positional arguments, then FlagSet::Parse reads flags up to the first positional
 * and leaves the remainder in Args(). Each flag definition hands back a pointer whose target is
 * read after Parse. The reordering needs the definitions too, since they tell whether a flag takes
 * the next argument. Usage text and the splitting of comma-separated lists are checked at the end.
 */
#include <gtest/gtest.h>

#include "cli/cli.h"

namespace zc::cli {
namespace {

using Args = std::vector<std::string>;

// A flag set with string flags db, kind and self and true/false flags
// include-local and yes.
struct CollectFlags {
  // Must stay the first member: members are initialised in declaration order, and each pointer
  // below comes from a call on fs.
  FlagSet fs{"drop-thunderbird"};
  const std::string* db = fs.String("db", "", "store");
  const std::string* kind = fs.String("kind", "k", "kind");
  const std::string* self = fs.String("self", "", "who");
  const bool* local = fs.Bool("include-local", "local too");
  const bool* yes = fs.Bool("yes", "yes to all");
};

TEST(FlagsFirstTest, MovesFlagsAndTheirValuesAhead) {
  struct Case {
    Args in, want;
  };
  // A value after "=" is part of its own argument, so in the fourth case "--db=" leaves "y" among
  // the positionals. In {"--self", "--kind", "x"} the string flag takes "--kind" as its value
  // although it looks like a flag.
  const Case cases[] = {
      {{"a.mbox", "--self", "A", "--kind=outlook"}, {"--self", "A", "--kind=outlook", "a.mbox"}},
      {{"--yes", "A"}, {"--yes", "A"}},
      {{"a.mbox", "--self"}, {"--self", "a.mbox"}},
      {{"x", "", "-", "--db=", "y"}, {"-", "--db=", "x", "", "y"}},
      {{"--self", "--kind", "x"}, {"--self", "--kind", "x"}},
      {{}, {}},
      // A true/false flag carries nothing along, written with one dash or two.
      {{"--include-local", "--self", "A", "--db", "o.db"},
       {"--include-local", "--self", "A", "--db", "o.db"}},
      {{"-yes", "a.mbox", "--self", "A"}, {"-yes", "--self", "A", "a.mbox"}},
      {{"a.mbox", "--yes", "--db", "o.db"}, {"--yes", "--db", "o.db", "a.mbox"}},
      {{"--yes=false", "a.mbox"}, {"--yes=false", "a.mbox"}},
      // A name the set does not define keeps the next argument with it: the
      // parser then reports the name.
      {{"--bogus", "x", "a.mbox"}, {"--bogus", "x", "a.mbox"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    CollectFlags f;
    EXPECT_EQ(flagsFirst(c.in, f.fs), c.want);
  }
}

TEST(FlagsFirstTest, ATrueFalseFlagNeverTakesTheNextArgumentAsAValue) {
  struct Case {
    Args in;
    std::string db, self;
    bool local, yes;
    Args rest;
  };
  const Case cases[] = {
      {{"--include-local", "--self", "me@example.com", "--db", "other.db"},
       "other.db",
       "me@example.com",
       true,
       false,
       {}},
      {{"--self", "me@example.com", "--include-local", "--db", "other.db", "--yes"},
       "other.db",
       "me@example.com",
       true,
       true,
       {}},
      {{"a.mbox", "--yes", "--self", "me@example.com"}, "", "me@example.com", false, true, {"a.mbox"}},
      {{"--include-local=false", "--yes=1", "--self=x"}, "", "x", false, true, {}},
      // A string flag still takes the next argument, whatever it is.
      {{"--self", "--include-local"}, "", "--include-local", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    CollectFlags f;
    // Reordering has to come before Parse, which stops at the first positional: {"a.mbox",
    // "--yes", ...} parsed as given would leave both flags unset.
    f.fs.Parse(flagsFirst(c.in, f.fs));
    EXPECT_EQ(*f.db, c.db);
    EXPECT_EQ(*f.self, c.self);
    EXPECT_EQ(*f.local, c.local);
    EXPECT_EQ(*f.yes, c.yes);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

TEST(FlagSetTest, ParsesValuesBooleansAndStopsAtPositionals) {
  struct Case {
    Args in;
    std::string db;
    bool json;
    Args rest;
  };
  // A lone "-" ends the flags and stays in the rest, while "--" ends them and is dropped. One dash
  // and two mean the same.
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

// Defined in the order self, kind, all, but listed sorted. A default is shown for kind alone, the
// one that is not empty.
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
  // The bytes c2 a0 are a no-break space in UTF-8, trimmed like the tab at the other end.
  EXPECT_EQ(splitSelf("\xc2\xa0x@y\t"), Args{"x@y"});
}

}  // namespace
}  // namespace zc::cli
