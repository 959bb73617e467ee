/*
 * Each test copies a prepared archive into a temporary home, runs the drop command on that copy,
 * and then reads the store with a separate query. The fixture owns the home, so all drops within
 * one test go into the same database, while the next test starts without one. The printed report
 * is compared together with the rows left in sources or collect_runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/testutil.h"

// Outlook for Mac archives dropped with the real binary: the kind they are
// filed under, and archives that are damaged or made to overlap. The
// archives come from tests/olmdrop/make_olm.py.
namespace zc {
namespace {

using testutil::CliResult;

std::string olmFile(const std::string& name) { return std::string(ZC_OLM_DIR) + "/" + name; }

class OlmDropTest : public ::testing::Test {
 protected:
  CliResult drop(const std::string& name, std::vector<std::string> extra = {}) {
    testutil::WriteFile(home_ / name, testutil::ReadFile(olmFile(name)));
    std::vector<std::string> args = {"drop", home_ / name, "--self", "me@example.com", "--db", db()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testutil::Run(ZC_BINARY, args, {{"HOME", home_.path()}});
  }
  std::string db() const { return home_ / "orvel.db"; }

  testutil::TempDir home_;
};

TEST_F(OlmDropTest, AnArchiveIsFiledUnderOutlookUnlessTheKindIsGiven) {
  struct Case {
    std::vector<std::string> flags;
    std::string source, kind;
  };
  const Case cases[] = {
      {{}, "outlook:me@example.com", "outlook"},
      {{"--kind", "gmail"}, "gmail:me@example.com", "gmail"},
      {{"--kind=thunderbird"}, "thunderbird:me@example.com", "thunderbird"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The same archive goes into one store three times. The flags change its source id, so each
    // case finds a single row of its own in sources.
    CliResult r = drop("threads.olm", c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  source:   " + c.source + "\n"), std::string::npos) << r.out;
    testutil::StoreQuery q(db());
    EXPECT_EQ(q.Rows("SELECT kind FROM sources WHERE source_id = '" + c.source + "'"),
              (std::vector<std::vector<std::string>>{{c.kind}}));
  }
}

TEST_F(OlmDropTest, DamagedAndOverlappingArchivesAreReadAsFarAsTheyGoAndRecordedPartial) {
  // The expected counts are the lengths of the two lists in this file: complete messages are
  // stored, cut ones skipped.
  const nlohmann::json cut = nlohmann::json::parse(testutil::ReadFile(olmFile("cut.whole.json")));
  struct Case {
    std::string name;
    int64_t stored, skipped;
    std::string note;
  };
  const Case cases[] = {
      {"cut.olm", static_cast<int64_t>(cut["complete"].size()), static_cast<int64_t>(cut["cut"].size()),
       "read cut.olm: damaged archive: its directory is missing (the file is cut short or damaged); its "
       "messages are read from the entries' own headers"},
      {"overlap.olm", 1, 499,
       "read Local/com.microsoft.__Messages/Inbox/message_00001.xml: its data lies inside another entry's, "
       "read already"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = drop(c.name);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole error output is compared, so an extra warning fails the case even when the exit
    // status is 0.
    EXPECT_EQ(r.err, "hashing " + c.name + "…\n");
    EXPECT_NE(r.out.find("  messages: " + std::to_string(c.stored) + " new, 0 duplicate, " +
                         std::to_string(c.skipped) + " skipped\n  note:     " + c.note +
                         " (run recorded as partial)\n"),
              std::string::npos)
        << r.out;
    testutil::StoreQuery q(db());
    // The cases share one store, so the highest run_id picks the run just made; without it the
    // second case would get two rows.
    EXPECT_EQ(q.Rows("SELECT status, error, messages_new FROM collect_runs ORDER BY run_id DESC LIMIT 1"),
              (std::vector<std::vector<std::string>>{{"partial", c.note, std::to_string(c.stored)}}));
  }
}

}  // namespace
}  // namespace zc
