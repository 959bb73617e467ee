#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;

constexpr std::string_view kDefaultDB = "Library/Application Support/Zelvar/orvel.db";

// One line of text per row, columns joined with "|"; NULL as "<null>".
std::vector<std::string> query(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << db;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::vector<std::string> out;
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      std::string cell = "<null>";
      if (sqlite3_column_type(st, c) != SQLITE_NULL) {
        const void* p = sqlite3_column_text(st, c);
        cell.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      row += (c == 0 ? "" : "|") + cell;
    }
    out.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

std::string messages(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out += "From - Thu Mar 13 09:12:44 2025\nFrom: Sender <sender@example.org>\nSubject: note " + n +
           "\nMessage-ID: <n" + n + "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody\n\n";
  }
  return out;
}

class ThunderbirdTest : public ::testing::Test {
 protected:
  CliResult tb(std::vector<std::string> args) {
    args.insert(args.begin(), "drop-thunderbird");
    return testutil::Run(ZC_BINARY, args, {{"HOME", home_.path()}});
  }
  std::string profile(const std::string& name) { return home_ / ("Library/Thunderbird/Profiles/" + name); }
  std::string write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    testutil::WriteFile(path, content);
    return path;
  }
  std::string db() const { return home_ / kDefaultDB; }

  testutil::TempDir home_;
};

TEST_F(ThunderbirdTest, ListNeedsNoSelfAndCreatesNoStore) {
  const std::string srv = profile("x1.default") + "/ImapMail/imap.example.org/";
  write(srv + "Inbox", "From " + std::string(2'500'000 - 5, 'x'));
  for (int i = 0; i < 40; ++i) write(srv + "Sent/cur/" + std::to_string(i), "Subject: s\n\nb\n");
  std::filesystem::create_directories(srv + "Sent/new");
  write(srv + "Trash", "From x\n");

  CliResult r = tb({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "profile " + profile("x1.default") +
                       "\n"
                       "  mbox     imap.example.org/Inbox (2.5 MB)\n"
                       "  maildir  imap.example.org/Sent (40 files)  [sent-class]\n"
                       "  excluded imap.example.org/Trash — deleted/junk-class folder — never collected\n");
  EXPECT_FALSE(testutil::Exists(db()));
  EXPECT_FALSE(testutil::Exists(home_ / "Library/Application Support"));
}

TEST_F(ThunderbirdTest, CollectsTwoProfilesInOneRun) {
  write(profile("a.default") + "/ImapMail/imap.example.org/INBOX", messages(1, 3));
  write(profile("b.work") + "/ImapMail/outlook.office365.com/INBOX", messages(4, 2));
  write(profile("b.work") + "/ImapMail/outlook.office365.com/Junk E-mail", messages(9, 1));

  CliResult r = tb({"--kind", "outlook", "--self", " Me@Example.COM , other@example.org"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "✓ imap.example.org/INBOX                   +3 messages\n"
      "✓ outlook.office365.com/INBOX              +2 messages\n"
      "· outlook.office365.com/Junk E-mail        excluded (deleted/junk-class folder — never collected)\n"
      "thunderbird bridge → " +
          db() +
          "\n"
          "  source:   thunderbird:me@example.com\n"
          "  messages: 5 new, 0 duplicate, 0 skipped\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      query(db(), "SELECT source_id, kind, channel, display_name, self_addrs FROM sources"),
      std::vector<std::string>{
          R"(thunderbird:me@example.com|outlook|local-store|Thunderbird bridge|["me@example.com","other@example.org"])"});
  EXPECT_EQ(query(db(), "SELECT input_ref, status, error, messages_new, messages_dup FROM collect_runs"),
            std::vector<std::string>{"thunderbird:" + profile("a.default") + ";" + profile("b.work") +
                                     "|ok|<null>|5|0"});

  // Nothing changed: nothing new, every store line says +0.
  CliResult again = tb({"--self", "me@example.com", "--kind", "outlook"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("✓ imap.example.org/INBOX                   +0 messages\n"), std::string::npos);
  EXPECT_NE(again.out.find("✓ outlook.office365.com/INBOX              +0 messages\n"), std::string::npos);
  EXPECT_NE(again.out.find("  messages: 0 new, 5 duplicate, 0 skipped\n"), std::string::npos);
  EXPECT_EQ(query(db(), "SELECT COUNT(*) FROM messages"), std::vector<std::string>{"5"});
}

TEST_F(ThunderbirdTest, FailuresAndTheirStatuses) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string none = "zelvar-collect: no Thunderbird profile with mail stores found";
  const std::vector<Case> before = {
      {"no profile at all", {"--self", "me@example.com"}, 1, none + " — run `zelvar-collect doctor`\n"},
      {"unknown flag", {"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    CliResult r = tb(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }

  write(profile("p") + "/ImapMail/imap.example.org/INBOX", messages(1, 1));
  const std::vector<Case> cases = {
      {"server filter matches nothing",
       {"--server", "office365", "--self", "me@example.com"},
       1,
       none + " matching --server office365 — run `zelvar-collect doctor`\n"},
      {"neither --source nor --self",
       {},
       1,
       "zelvar-collect: pass --source, or --self so the source id can be derived\n"},
      {"store cannot be opened",
       {"--self", "me@example.com", "--db", home_.path()},
       1,
       "zelvar-collect: " + home_.path() + " is not a Zelvar store\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliResult r = tb(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(testutil::Exists(db()));
}

TEST_F(ThunderbirdTest, OnlyExcludedStoresMakeAnOkRun) {
  write(profile("p") + "/ImapMail/imap.example.org/Trash", messages(1, 1));
  write(profile("p") + "/ImapMail/imap.example.org/Spam", messages(2, 1));
  CliResult r = tb({"--source", "tb:custom", "--self", "me@example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("· imap.example.org/Spam "), std::string::npos);
  EXPECT_NE(r.out.find("  source:   tb:custom\n  messages: 0 new, 0 duplicate, 0 skipped\n"),
            std::string::npos);
  EXPECT_EQ(query(db(), "SELECT source_id, status, messages_new FROM collect_runs"),
            std::vector<std::string>{"tb:custom|ok|0"});
}

TEST_F(ThunderbirdTest, AFolderNamedLikeAnArchiveIsCollectedAsMbox) {
  write(profile("p") + "/ImapMail/imap.example.org/Backup.zip", messages(1, 1));
  write(profile("p") + "/ImapMail/imap.example.org/INBOX", messages(2, 2));
  // A local folder is only read when asked for.
  write(profile("p") + "/Mail/Local Folders/Kept", messages(7, 1));
  CliResult r = tb({"--self", "me@example.com", "--include-local"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("✓ imap.example.org/Backup.zip              +1 messages\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n✓ Local Folders/Kept                       +1 messages\n"), std::string::npos);
  EXPECT_NE(r.out.find("  messages: 4 new, 0 duplicate, 0 skipped\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  EXPECT_EQ(query(db(), "SELECT status FROM collect_runs"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace zc
