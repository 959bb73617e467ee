/*
 * Pins down the exact text and JSON that report a store's status and the outcome of a collect run.
 * One sample status goes through both StatusText and StatusJSON, so the two outputs can be
 * compared field by field, while collectSummary gets results whose counts and notes are filled in
 * by hand. No store is opened: the functions take plain values and return strings.
 */
#include "cli/report.h"

#include <gtest/gtest.h>

namespace zc::cli {
namespace {

// The first source has no messages, dates, run or addresses; the second has all of these. The
// quote and backslash in the path must be escaped in the JSON, while the text prints them as they
// are.
store::Status Sample() {
  store::Status s;
  s.Path = "/tmp/a\"b\\c/orvel.db";
  s.Messages = 5;
  s.FTSRows = 5;
  store::SourceStatus empty;
  empty.SourceID = "a:x@y.org";
  empty.Kind = "outlook";
  empty.Channel = "file-drop";
  store::SourceStatus full;
  full.SourceID = "gmail:me@example.com";
  full.Kind = "gmail";
  full.Channel = "file-drop";
  full.In = 4;
  full.Out = 1;
  full.FirstTS = "2024-01-01T10:00:00+01:00";
  full.LastTS = "2025-02-03T04:05:06Z";
  full.Threads = 3;
  full.LastRunAt = "2026-12-15T12:00:00Z";
  full.LastRunOK = "running";
  full.SelfAddrs = {"me@example.com", "Me@Work.example"};
  s.Sources = {empty, full};
  s.SizeBytes = 2'500'000;
  s.SchemaVersion = "1";
  return s;
}

// Lines without data are left out: the empty source gets no span, last run or addresses line.
// Megabytes are decimal, so 2,500,000 bytes read as 2.5 MB.
TEST(StatusReportTest, Text) {
  EXPECT_EQ(StatusText(Sample()),
            "orvel: /tmp/a\"b\\c/orvel.db\n"
            "  messages: 5 (fts rows: 5)\n"
            "  source a:x@y.org (outlook, file-drop)\n"
            "    in: 0  out: 0  threads: 0\n"
            "  source gmail:me@example.com (gmail, file-drop)\n"
            "    in: 4  out: 1  threads: 3\n"
            "    span: 2024-01-01T10:00:00+01:00 \u2192 2025-02-03T04:05:06Z\n"
            "    last run: 2026-12-15T12:00:00Z (running)\n"
            "    addresses: me@example.com, Me@Work.example\n"
            "  on disk: 2.5 MB (schema version 1)\n");
}

// Unlike the text, the JSON keeps the keys of a source without data, with "", 0 or [] as values.
TEST(StatusReportTest, JSON) {
  EXPECT_EQ(
      StatusJSON(Sample()),
      R"({"store":"/tmp/a\"b\\c/orvel.db","exists":true,"messages":5,"fts_rows":5,"sources":[)"
      R"({"source_id":"a:x@y.org","kind":"outlook","channel":"file-drop","in":0,"out":0,"first_ts":"",)"
      R"("last_ts":"","threads":0,"last_run_at":"","last_run_status":"","self_addrs":[],"last_run_error":""},)"
      R"({"source_id":"gmail:me@example.com","kind":"gmail","channel":"file-drop","in":4,"out":1,)"
      R"("first_ts":"2024-01-01T10:00:00+01:00","last_ts":"2025-02-03T04:05:06Z","threads":3,)"
      R"("last_run_at":"2026-12-15T12:00:00Z","last_run_status":"running",)"
      R"("self_addrs":["me@example.com","Me@Work.example"],"last_run_error":""}],)"
      R"("size_bytes":2500000,"schema_version":"1"})"
      "\n");
  // A default status still says "exists":true; NoStoreJSON is what reports false, with the same
  // keys in the same order.
  store::Status none;
  none.Path = "p";
  EXPECT_EQ(
      StatusJSON(none),
      R"({"store":"p","exists":true,"messages":0,"fts_rows":0,"sources":[],"size_bytes":0,"schema_version":""})"
      "\n");
  EXPECT_EQ(
      NoStoreJSON("a\"b"),
      R"({"store":"a\"b","exists":false,"messages":0,"fts_rows":0,"sources":[],"size_bytes":0,"schema_version":""})"
      "\n");
}

TEST(CollectSummaryTest, CountsAndNoteWithOutsideTextEscaped) {
  ingest::Result res;
  res.New = 3;
  res.Dup = 2;
  res.Skipped = 1;
  EXPECT_EQ(collectSummary("dropped a.mbox \u2192 /s/orvel.db", "gmail:me@example.com", res),
            "dropped a.mbox \u2192 /s/orvel.db\n"
            "  source:   gmail:me@example.com\n"
            "  messages: 3 new, 2 duplicate, 1 skipped\n");
  // The note goes into the same result, so the counts stay and one line is added. Its newline
  // comes out as \x0a, which keeps the note on that line.
  res.Note("read \x1b]0;owned\x07.mbox: CRC error\n\x9b");
  EXPECT_EQ(collectSummary("h", "gmail:\x1b[2J", res),
            "h\n"
            "  source:   gmail:\\x1b[2J\n"
            "  messages: 3 new, 2 duplicate, 1 skipped\n"
            "  note:     read \\x1b]0;owned\\x07.mbox: CRC error\\x0a\\x9b (run recorded as partial)\n");
  // What a takeout's labels left out, after the counts.
  ingest::Result takeout;
  takeout.New = 5;
  takeout.Excluded = 1;
  EXPECT_EQ(collectSummary("h", "gmail:me@example.com", takeout),
            "h\n"
            "  source:   gmail:me@example.com\n"
            "  messages: 5 new, 0 duplicate, 0 skipped\n"
            "  excluded: 1 message (labelled spam or trash — never collected)\n");
  // A count of 1 gave "message", 12 gives "messages"; with no exclusions, as in the first result,
  // the line is absent.
  takeout.Excluded = 12;
  EXPECT_NE(collectSummary("h", "s", takeout).find("  excluded: 12 messages (labelled spam or trash"),
            std::string::npos);
}

}  // namespace
}  // namespace zc::cli
