#include "collect/collect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc::collect {
namespace {

// The column (in code points) at which `needle` starts in `line`.
size_t columnOf(const std::string& line, const std::string& needle) {
  const size_t at = line.find(needle);
  size_t col = 0;
  for (size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

// A "~" the shell did not expand stands for the home folder only where a
// shell would have expanded it: alone or before the first "/".
TEST(StorePathTest, LeadingTildeIsTheHomeFolder) {
  const char* saved = std::getenv("HOME");
  const std::string old_home = saved != nullptr ? saved : "";
  ::setenv("HOME", "/home/zoe", 1);
  struct Case {
    std::string flag, want;
  };
  const Case cases[] = {
      {"~/test.db", "/home/zoe/test.db"},
      {"~/Mail/orvel.db", "/home/zoe/Mail/orvel.db"},
      {"~", "/home/zoe"},
      {"~zoe/x.db", "~zoe/x.db"},  // another user's home: left to the file system
      {"./~/x.db", "./~/x.db"},
      {"a/~/x.db", "a/~/x.db"},
      {"/tmp/~/x.db", "/tmp/~/x.db"},
      {"", "/home/zoe/Library/Application Support/Zelvar/orvel.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    auto got = StorePath(c.flag);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  ::unsetenv("HOME");
  auto no_home = StorePath("~/x.db");
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().Message(), "$HOME is not defined");
  EXPECT_EQ(StorePath("/abs/x.db").value_or(""), "/abs/x.db");
  if (saved != nullptr) ::setenv("HOME", old_home.c_str(), 1);
}

TEST(ReportLineTest, FolderPaddedToFortyCodePointsNeverCut) {
  EXPECT_EQ(FolderLine("✓", "imap.example.org/INBOX", "+3 messages"),
            "✓ imap.example.org/INBOX                   +3 messages");
  // Greek letters count as one column each.
  const std::string greek = FolderLine("·", "imap.example.org/Απεσταλμένα", "excluded (x)");
  EXPECT_EQ(columnOf(greek, "excluded"), 43u);
  const std::string longer(45, 'f');
  EXPECT_EQ(FolderLine("✗", longer, "open failed: e"), "✗ " + longer + " open failed: e");
  // A control character in a folder name never reaches the terminal raw.
  EXPECT_EQ(FolderLine("✓", "a\x1b[2Jb", "+0 messages").find('\x1b'), std::string::npos);
}

TEST(FolderLineTest, EachOutcomeOfAStore) {
  using State = ingest::FolderResult::State;
  EXPECT_EQ(FolderLine(ingest::FolderResult{"s/INBOX", State::Collected, 3, ""}),
            "✓ s/INBOX                                  +3 messages");
  EXPECT_EQ(FolderLine(ingest::FolderResult{"s/Trash", State::Excluded, 0, "why"}),
            "· s/Trash                                  excluded (why)");
  EXPECT_EQ(FolderLine(ingest::FolderResult{"s/Box", State::OpenFailed, 0, "open x: gone\x1b"}),
            "✗ s/Box                                    open failed: open x: gone\\x1b");
}

// A run's status comes from what its reader did: "failed" with the error
// it returned (whatever it counted or noted), else "partial" when it
// skipped a message or made a note, else "ok". The counts of committed
// messages are kept in every case.
TEST(RunStatusTest, DecidedByTheReadersErrorSkippedAndNotes) {
  struct Case {
    const char* name;
    int64_t fresh, dup, skipped;
    const char* note;          // made through Result::Note when not null
    const char* err;           // returned by the reader when not null
    const char* status;        // the run's status column
    const char* stored_error;  // its error column ("NULL" for none)
  };
  const Case cases[] = {
      {"clean", 3, 1, 0, nullptr, nullptr, "ok", "NULL"},
      {"nothing at all", 0, 0, 0, nullptr, nullptr, "ok", "NULL"},
      {"a skipped message", 2, 0, 1, nullptr, nullptr, "partial", "NULL"},
      {"a note", 2, 0, 0, "folder x: gone", nullptr, "partial", "folder x: gone"},
      {"skipped and noted", 1, 0, 4, "message 3: bad", nullptr, "partial", "message 3: bad"},
      {"the reader failed", 0, 0, 0, nullptr, "open in.mbox: denied", "failed", "open in.mbox: denied"},
      {"failed after storing, skipping and noting", 5, 2, 1, "first", "read: cut short", "failed",
       "read: cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto st = store::Open(dir / "orvel.db");
    ASSERT_TRUE(st) << st.error().Message();
    auto col = Register(std::move(*st), "gmail:me@example.com", DropRoute("gmail", ""), {"me@example.com"});
    ASSERT_TRUE(col) << col.error().Message();
    const Reader read = [&](ingest::Sink& sink) -> ErrorOr<void> {
      ingest::Result& res = sink.Res();
      res.New = c.fresh;
      res.Dup = c.dup;
      res.Skipped = c.skipped;
      if (c.note != nullptr) res.Note(c.note);
      if (c.err != nullptr) return Err(c.err);
      return {};
    };
    auto out = collect::Run(*col, "in.mbox", read, nullptr);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->ReadErr.has_value(), c.err != nullptr);
    if (out->ReadErr) {
      EXPECT_EQ(out->ReadErr->Message(), c.err);
    }
    EXPECT_FALSE(out->FinishErr);
    testutil::StoreQuery q(col->st.DB.get());
    const std::vector<std::vector<std::string>> want = {
        {c.status, c.stored_error, std::to_string(c.fresh), std::to_string(c.dup), "in.mbox"}};
    EXPECT_EQ(q.Rows("SELECT status, error, messages_new, messages_dup, input_ref FROM collect_runs"), want);
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM collect_runs WHERE finished_at IS NOT NULL"), 1);
  }
}

}  // namespace
}  // namespace zc::collect
