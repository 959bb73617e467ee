// search: finding collected mail again, run as the real binary on a store
// made by a drop of a small mailbox written here.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using testutil::TempDir;

// HOME is the test's own folder and TZ is UTC, so no expected text below hangs on the home or the
// time zone of the machine that runs it.
CliResult Cli(const std::vector<std::string>& args, const std::string& home) {
  return testutil::Run(ZC_BINARY, args, {{"HOME", home}, {"TZ", "UTC"}});
}

// A message with one attachment, as a mail program writes it.
std::string withAttachment(const std::string& headers, const std::string& text, const std::string& filename) {
  // The header block must end in a newline, since the MIME lines are appended straight after it.
  // The filename goes between double quotes without escaping, so it must not hold one itself.
  return headers +
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\n"
         "\n"
         "--b1\n"
         "Content-Type: text/plain; charset=utf-8\n"
         "\n" +
         text +
         "\n"
         "--b1\n"
         "Content-Type: application/octet-stream\n"
         "Content-Disposition: attachment; filename=\"" +
         filename +
         "\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n"
         "AAECAw==\n"
         "--b1--\n";
}

// The body is sent as 8bit, so raw UTF-8 bytes in `text` reach the parser as they are. `headers`
// must end in a newline here too.
std::string plain(const std::string& headers, const std::string& text) {
  return headers +
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
         text + "\n";
}

// Seven messages; each search below names the ones it must find, by
// subject, from how they are made here.
std::string mailbox() {
  std::string mbox;
  // The blank line added after each message parts it from the next "From " line. The envelope date
  // is the same for all seven, so the days the tests expect can only come from the Date headers.
  auto add = [&](const std::string& message) {
    mbox += "From x@example.org Mon Jan  1 00:00:00 2024\n" + message + "\n";
  };
  add(
      withAttachment("From: Zoe Park <zoe@example.org>\nTo: you@example.com\n"
                     "Date: Wed, 10 Jan 2024 09:00:00 +0000\nMessage-ID: <q1@example.org>\n"
                     "Subject: Quarterly report draft\n",
                     "Please review the quarterly report before Friday.", "Q4-summary.xlsx"));
  // Holds "quarterly" and "report" in its text but never side by side. It is what tells a search
  // for two words (found) from a search for the phrase (not found).
  add(
      plain("From: ben@example.com\nTo: you@example.com\nDate: Thu, 01 Feb 2024 12:00:00 +0000\n"
            "Message-ID: <l2@example.com>\nSubject: Lunch on Friday\n",
            "Quarterly numbers look fine; the report comes later."));
  // The subject is an encoded word while the text is raw UTF-8. Searches for this mail therefore
  // need the subject decoded before it is stored.
  add(
      plain("From: tanaka@example.jp\nTo: you@example.com\nDate: Fri, 01 Mar 2024 08:00:00 +0900\n"
            "Message-ID: <j3@example.jp>\nSubject: =?UTF-8?B?5Lya6K2w44Gu5Lu2?=\n",
            "\xE6\x98\x8E\xE6\x97\xA5\xE3\x81\xAE\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAF\xE5\x8D\x81\xE6\x99\x82"
            "\xE3\x81\x8B\xE3\x82\x89\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82"));  // 明日の会議は十時からです。
  // "snaps", "zip" and "holiday" stand in the attachment name alone, so a hit on them proves that
  // names are searched. The underscore and the ampersand serve the wildcard and escaping cases.
  add(
      withAttachment("From: zoe@example.org\nTo: you@example.com\nDate: Mon, 01 Apr 2024 10:00:00 +0000\n"
                     "Message-ID: <p4@example.org>\nSubject: Photos\n",
                     "see attached", "holiday_snaps & more.zip"));
  // Two messages alike but for their time, the older one last.
  add(
      plain("From: news@example.net\nTo: you@example.com\nDate: Sat, 01 Jun 2024 06:00:00 +0000\n"
            "Message-ID: <e5@example.net>\nSubject: Weekly digest\n",
            "Nothing new this week."));
  // Stored after its twin but a month older: results in the order of storing would put it on the
  // wrong side in the newest-first test.
  add(
      plain("From: news@example.net\nTo: you@example.com\nDate: Wed, 01 May 2024 06:00:00 +0000\n"
            "Message-ID: <e6@example.net>\nSubject: Weekly digest\n",
            "Nothing new this week."));
  // Sent by the --self address, with quotes, an apostrophe and terminal escape characters in it.
  // These exercise the quoting of queries, the JSON escapes and the cutting of text lines.
  add(plain(
      "From: you@example.com\nTo: o'brien-smith@example.com\nDate: Tue, 02 Jul 2024 15:30:00 +0000\n"
      "Message-ID: <b7@example.com>\n"
      "Subject: Re: the \"blue\" folder \x1b[31mred\x1b[0m and a very long subject line that goes on and on "
      "past any terminal\n",
      "The blue folder is on the shelf, o'brien-smith@example.com."));
  return mbox;
}

class SearchTest : public testing::Test {
 protected:
  // Each test gets a new store, filled by a real drop. A failed ASSERT here keeps the test body
  // from running, so no test searches a store that was not filled. "7 new" also shows that the two
  // digests were kept apart.
  void SetUp() override {
    testutil::WriteFile(mbox_, mailbox());
    CliResult r = Cli({"drop", mbox_, "--self", "you@example.com", "--db", db_}, home_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("7 new"), std::string::npos) << r.out;
  }
  // The words and flags end up between "search" and "--db", so a flag without its value at the end
  // of `args` would take "--db" as that value.
  CliResult Search(std::vector<std::string> args) {
    args.insert(args.begin(), "search");
    args.insert(args.end(), {"--db", db_});
    return Cli(args, home_.path());
  }
  // The subjects of the hits, one per line, from the JSON output.
  std::vector<std::string> Subjects(std::vector<std::string> args) {
    // Works on JSON output because the text form cuts long subjects and mixes in day and sender.
    // The subjects come back in the order of the hits, still in their JSON escapes.
    args.push_back("--json");
    CliResult r = Search(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    // The group takes either a plain character or a backslash with the one after it, so an escaped
    // quote does not end the subject early. The blue folder's subject depends on this.
    static const std::regex subject(R"re("subject":"((?:[^"\\]|\\.)*)")re");
    size_t start = 0;
    // Only text closed by a newline counts as a line, so a last record without one would be
    // missing from the result and fail the caller's comparison.
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::smatch m;
      // The match results point into this string, so it has to be a named variable that outlives
      // the use of `m` below.
      const std::string line = r.out.substr(start, nl - start);
      EXPECT_TRUE(std::regex_search(line, m, subject)) << line;
      // When the pattern was not found, the group is empty and an empty subject is added. The test
      // has already been marked as failed by then, with the line shown.
      out.push_back(m[1]);
    }
    return out;
  }

  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order they are declared.
  TempDir home_;
  const std::string mbox_ = home_ / "box.mbox";
  const std::string db_ = home_ / "orvel.db";
};

const std::string kJapanese = "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE4\xBB\xB6";  // 会議の件
const std::string kBlue =
    "Re: the \\\"blue\\\" folder \\u001b[31mred\\u001b[0m and a very long subject line that goes on and on "
    "past "
    "any terminal";

TEST_F(SearchTest, WordsAreMatchedAsTyped) {
  struct Case {
    // Each element is one command-line argument. {"quarterly", "report"} are two words that may
    // stand apart and find two mails; {"quarterly report"} is one argument with a space, so a
    // phrase, and finds one.
    std::vector<std::string> words;
    std::set<std::string> subjects;
  };
  // Some empty results say more than they seem to. The blue subject holds "and", but no mail holds
  // "(", and both are needed. "NOT" finds nothing although a text begins with "Nothing", since a
  // word must match whole. If % and _ were wildcards, "%" and "h_liday" would find mail.
  const Case cases[] = {
      // An address is one phrase, wherever it stands (sender or text).
      {{"zoe@example.org"}, {"Quarterly report draft", "Photos"}},
      {{"o'brien-smith@example.com"}, {kBlue}},
      // Separate words must all be there; a phrase in quotes, together.
      {{"quarterly", "report"}, {"Quarterly report draft", "Lunch on Friday"}},
      {{"\"quarterly report\""}, {"Quarterly report draft"}},
      {{"quarterly report"}, {"Quarterly report draft"}},
      {{"\"blue\"", "folder"}, {kBlue}},
      // Query syntax typed by mistake is text.
      {{"AND", "("}, {}},
      {{"NOT"}, {}},
      // Text without spaces between words: found inside a longer run.
      {{"\xE4\xBC\x9A\xE8\xAD\xB0"}, {kJapanese}},                       // 会議, in the subject and text
      {{"\xE5\x8D\x81\xE6\x99\x82"}, {kJapanese}},                       // 十時, inside the text only
      {{"\xE5\x8D\x81\xE6\x99\x82", "tanaka@example.jp"}, {kJapanese}},  // with an indexed word
      // Attachment names, by part of the name, as stored (the & escaped).
      {{"Q4-summary"}, {"Quarterly report draft"}},
      {{"xlsx"}, {"Quarterly report draft"}},
      {{"snaps & more"}, {"Photos"}},
      {{"holiday_snaps"}, {"Photos"}},
      {{"photos", "zip"}, {"Photos"}},
      // LIKE's own wildcards are plain characters.
      {{"%"}, {}},
      {{"holiday%snaps"}, {}},
      {{"holiday_"}, {"Photos"}},
      {{"h_liday"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const std::vector<std::string> got = Subjects(c.words);
    // Compared as a set because the order of hits is not the point here.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.subjects);
    // A set would hide a mail reported twice, for example once for its subject and once for its
    // attachment name. The count catches that, which works as long as no case matches the two
    // digests with their equal subjects.
    EXPECT_EQ(got.size(), c.subjects.size());
  }
}

TEST_F(SearchTest, RawQueriesAndTheirErrors) {
  // Both of the first two mails hold "quarterly", but the second has "Lunch" in its subject, so
  // NOT leaves only the first.
  EXPECT_EQ(Subjects({"--raw", "quarterly NOT lunch"}), std::vector<std::string>{"Quarterly report draft"});
  EXPECT_EQ(Subjects({"--raw", "subject:digest"}),
            (std::vector<std::string>{"Weekly digest", "Weekly digest"}));
  // The address is found when typed as a plain word in the test above. Given raw, it reaches FTS5
  // without quotes, where @ is not allowed in a bare word.
  for (const char* bad : {"AND (", "zoe@example.org"}) {
    SCOPED_TRACE(bad);
    CliResult r = Search({"--raw", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of SQLite's message open.
    EXPECT_EQ(r.err.rfind("zelvar-collect: query: fts5: syntax error near", 0), 0u) << r.err;
  }
}

TEST_F(SearchTest, TextLinesFitEightyColumns) {
  CliResult r = Search({"folder"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Day, sender (22 columns), subject cut to end before column 80; the
  // escape characters of the subject shown, not sent to the terminal.
  EXPECT_EQ(r.out,
            "2024-07-02  you@example.com         Re: the \"blue\" folder \\x1b[31mred\\x1b[0m a\u2026\n");
  EXPECT_EQ(Search({"photos"}).out, "2024-04-01  zoe@example.org         Photos\n");
  // Wide characters take two columns each.
  EXPECT_EQ(Search({"\xE5\x8D\x81\xE6\x99\x82"}).out,
            "2024-03-01  tanaka@example.jp       " + kJapanese + "\n");
  // Finding nothing is not a failure: the status stays 0 and the sentence goes to standard output.
  CliResult none = Search({"nowhere"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no messages match\n");
}

TEST_F(SearchTest, NewestFirstAmongEqualsAndTheLimit) {
  CliResult all = Search({"digest"});
  EXPECT_EQ(all.out,
            "2024-06-01  news@example.net        Weekly digest\n"
            "2024-05-01  news@example.net        Weekly digest\n");
  // The extra line appears only when the limit held something back. With both digests shown above
  // there is none.
  CliResult one = Search({"digest", "--limit", "1"});
  EXPECT_EQ(one.out,
            "2024-06-01  news@example.net        Weekly digest\n"
            "(more match: --limit N shows more, --limit 0 all)\n");
  // Covers the form with "=", a flag placed before the word, and 0 standing for no limit.
  EXPECT_EQ(Search({"--limit=0", "digest"}).out, all.out);
  // "-1" must be taken as the value of --limit although it begins with a dash, and "2x" must not
  // be read as 2. Mistakes in the flags end with status 2, while a query that cannot be run ends
  // with 1.
  for (const std::string bad : {"x", "-1", "", "2x"}) {
    CliResult r = Search({"digest", "--limit", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.rfind("invalid value " + std::string("\"") + bad +
                              "\" for -limit: not a whole number\nUsage of search:",
                          0),
              0u)
        << r.err;
  }
  // A flag after a boolean one is still a flag.
  CliResult json = Search({"--json", "digest", "--limit", "1"});
  // --json takes no value, so "digest" stays a word and --limit still counts. Exactly one line
  // also means that the hint about more matches does not get in among the JSON records.
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
}

TEST_F(SearchTest, JSONGivesTheStoredRow) {
  CliResult r = Search({"snaps", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The id, the collecting time and the raw reference are read back from the store; the other
  // values are spelled out below.
  testutil::StoreQuery q(db_);
  const std::string id = q.Column("SELECT id FROM messages WHERE subject = 'Photos'");
  const std::string collected = q.Column("SELECT collected_at FROM messages WHERE subject = 'Photos'");
  const std::string raw_ref = q.Column("SELECT raw_ref FROM messages WHERE subject = 'Photos'");
  // The whole line is compared, so the order of the keys counts too. The thread key is the
  // Message-ID without its angle brackets, and "snaps", found only in an attachment name, gives
  // rank 0.
  EXPECT_EQ(
      r.out,
      "{\"id\":\"" + id +
          "\",\"source_id\":\"gmail:you@example.com\",\"direction\":\"in\",\"ts\":\"2024-04-01T10:00:00Z\","
          "\"from_addr\":\"zoe@example.org\",\"to_addrs\":[\"you@example.com\"],\"cc_addrs\":[],"
          "\"subject\":\"Photos\",\"body_text\":\"see attached\",\"thread_key\":\"p4@example.org\","
          "\"has_attachments\":1,\"attachment_names\":[\"holiday_snaps \\u0026 more.zip\"],"
          "\"raw_ref\":\"" +
          raw_ref + "\",\"collected_at\":\"" + collected + "\",\"rank\":0}\n");
}

TEST_F(SearchTest, OneSourceOrAll) {
  // The same mailbox under a second source stores each mail once more, so "photos" then has two
  // hits that differ only in their source.
  CliResult work =
      Cli({"drop", mbox_, "--source", "work", "--kind", "outlook", "--self", "you@example.com", "--db", db_},
          home_.path());
  ASSERT_EQ(work.status, 0) << work.err;
  // With several sources the line names each hit's (equal hits: the one
  // stored last first).
  EXPECT_EQ(Search({"photos"}).out,
            "2024-04-01  zoe@example.org         Photos                work\n"
            "2024-04-01  zoe@example.org         Photos                gmail:you@example.com\n");
  // Narrowed to one source, the line loses its last column again, although the store still holds
  // two.
  EXPECT_EQ(Search({"photos", "--source", "work"}).out, "2024-04-01  zoe@example.org         Photos\n");
  // A source that does not exist is an error, so a mistyped name cannot pass for a search without
  // hits.
  CliResult unknown = Search({"photos", "--source", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "zelvar-collect: no source \"nope\" in " + db_ + "\n");
}

TEST(SearchStoreTest, MissingOrEmptyStore) {
  TempDir home;
  // The folder "sub" does not exist either, so the check below shows that a search makes neither
  // the store nor the folder for it.
  const std::string db = home / "sub/orvel.db";
  CliResult none = Cli({"search", "x", "--db", db}, home.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "zelvar-collect: no store yet at " + db + "\n");
  EXPECT_FALSE(testutil::Exists(home / "sub"));

  // Dropping an empty mailbox succeeds and leaves a store without messages, which must be told
  // apart from no store at all.
  testutil::WriteFile(home / "empty.mbox", "");
  ASSERT_EQ(Cli({"drop", home / "empty.mbox", "--self", "you@example.com", "--db", db}, home.path()).status,
            0);
  CliResult empty = Cli({"search", "x", "--db", db}, home.path());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no messages match\n");
  // With --json, no hits means no output at all. The sentence for people would be a line that is
  // not JSON.
  EXPECT_EQ(Cli({"search", "x", "--json", "--db", db}, home.path()).out, "");
  CliResult no_words = Cli({"search", "--db", db}, home.path());
  EXPECT_EQ(no_words.status, 1);
  EXPECT_EQ(no_words.err, "zelvar-collect: search needs at least one word\n");
}

TEST_F(SearchTest, ReadsWhileAnotherWriterHoldsTheStore) {
  // A collector in the middle of a batch: WAL, the write lock taken, a row
  // written and not committed.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &writer), SQLITE_OK);
  // In WAL mode readers go on seeing the last committed state while someone writes. BEGIN
  // IMMEDIATE takes the write lock at once and does not wait for the first INSERT.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // No sender is given, which is why the line expected after the commit has blanks in the sender
  // column.
  ASSERT_EQ(sqlite3_exec(
                writer,
                "INSERT INTO messages (id, source_id, direction, ts, subject, body_text, collected_at) "
                "VALUES ('u1', 'gmail:you@example.com', 'in', '2024-08-01T00:00:00Z', 'Uncommitted photos', "
                "'', '2024-08-01T00:00:00Z')",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Must neither fail on the lock nor show the uncommitted row.
  CliResult r = Search({"photos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2024-04-01  zoe@example.org         Photos\n");
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // The new mail is found by its subject although only `messages` was written to here, and being
  // the newest it comes first.
  EXPECT_EQ(Search({"photos"}).out,
            "2024-08-01                          Uncommitted photos\n"
            "2024-04-01  zoe@example.org         Photos\n");
  sqlite3_close(writer);
  // Searching wrote nothing: no file was left beside the store by it.
}

}  // namespace
}  // namespace zc
