#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "util/text.h"

// Apple Mail's mail through the real binary: the live store under
// ~/Library/Mail (drop-applemail), export folders, single message files and
// compressed mbox files (drop). The message files are the fixture samples,
// whose expected values Python's email and plistlib gave.
namespace zc {
namespace {

using testutil::CliResult;

constexpr std::string_view kDefaultDB = "Library/Application Support/Zelvar/orvel.db";
constexpr std::string_view kExcluded = "excluded (deleted/junk-class folder — never collected)";

// A report line: mark, folder padded to 40 columns, outcome.
std::string line(const std::string& mark, const std::string& folder, std::string_view outcome) {
  size_t width = 0;
  for (unsigned char c : folder) width += (c & 0xC0) != 0x80;
  return mark + " " + folder + std::string(width < 40 ? 40 - width : 0, ' ') + " " + std::string(outcome) +
         "\n";
}

std::string mboxText(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    const std::string n = std::to_string(i);
    out += "From - Thu Mar 13 09:12:44 2025\nFrom: Sender <sender@example.org>\nSubject: export " + n +
           "\nMessage-ID: <x" + n + "@example.org>\nDate: Thu, 13 Mar 2025 09:12:44 +0000\n\nBody\n\n";
  }
  return out;
}

class AppleMailTest : public ::testing::Test {
 protected:
  CliResult run(const std::string& cmd, std::vector<std::string> args) {
    args.insert(args.begin(), cmd);
    return testutil::Run(ZC_BINARY, args, {{"HOME", home_.path()}});
  }
  std::string write(const std::string& rel, const std::string& content) {
    const std::string p = home_ / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testutil::WriteFile(p, content);
    return p;
  }
  std::string sample(const std::string& name) {
    return testutil::ReadFile(testutil::Fixture("applemail/" + name));
  }
  std::string db() const { return home_ / kDefaultDB; }
  std::string lib() const { return home_ / "Library/Mail/V10"; }

  // One account with an inbox spread over digit folders, a sent mailbox,
  // trash and junk, and an "On My Mac" mailbox; the damaged samples and a
  // pipe sit among the inbox's files.
  void buildStore() {
    const std::string in = "Library/Mail/V10/ACCT-1/INBOX.mbox/8F1C/Data/";
    write(in + "1/Messages/1.emlx", sample("plain.emlx"));
    write(in + "1/Messages/2.emlx", sample("deleted.emlx"));
    write(in + "2/Messages/3.partial.emlx", sample("partial.partial.emlx"));
    write(in + "Messages/4.emlx", sample("badcount.emlx"));
    write(in + "Messages/5.emlx", sample("pastend.emlx"));
    write(in + "Messages/6.emlx", sample("empty.emlx"));
    ASSERT_EQ(mkfifo((home_ / (in + "Messages/7.emlx")).c_str(), 0600), 0);
    write(in + "Messages/b\x01\xff.emlx", sample("noplist.emlx"));
    write(in + "Attachments/3/2/Q1 report.pdf", "%PDF");
    write("Library/Mail/V10/ACCT-1/INBOX.mbox/Info.plist", "<plist/>");
    write("Library/Mail/V10/ACCT-1/Sent Messages.mbox/8F1D/Data/Messages/1.emlx", sample("crlf.emlx"));
    write("Library/Mail/V10/ACCT-1/Deleted Messages.mbox/8F1E/Data/Messages/1.emlx", sample("plain.emlx"));
    write("Library/Mail/V10/ACCT-1/Junk.mbox/8F1F/Data/Messages/1.emlx", sample("plain.emlx"));
    write("Library/Mail/V10/Mailboxes/Local.mbox/8F20/Data/Messages/1.emlx", sample("brokenplist.emlx"));
    write("Library/Mail/V10/MailData/Envelope Index", "not mail");
    write("Library/Mail/V9/OLD/INBOX.mbox/A/Data/Messages/1.emlx", sample("crlf.emlx"));
  }

  testutil::TempDir home_;
};

TEST_F(AppleMailTest, CollectsTheLiveStore) {
  buildStore();
  CliResult r = run("drop-applemail", {"--self", "Me@Example.com"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note = "ACCT-1/INBOX/4.emlx: first line is not a byte count";
  EXPECT_EQ(r.out, line("·", "ACCT-1/Deleted Messages", kExcluded) +
                       line("✓", "ACCT-1/INBOX", "+3 messages") + line("·", "ACCT-1/Junk", kExcluded) +
                       line("✓", "ACCT-1/Sent Messages", "+1 messages") + "apple mail bridge → " + db() +
                       "\n"
                       "  source:   applemail:me@example.com\n"
                       "  messages: 4 new, 0 duplicate, 2 skipped\n"
                       "  note:     " +
                       note + " (run recorded as partial)\n");

  testutil::StoreQuery q(db());
  const std::string in = "ACCT-1/INBOX.mbox/8F1C/Data/";
  const std::string sent = "ACCT-1/Sent Messages.mbox/8F1D/Data/Messages/1.emlx";
  auto hash = [&](const std::string& rel) { return testutil::Sha256Sum(lib() + "/" + rel); };
  EXPECT_EQ(
      q.Rows(
          "SELECT subject, direction, from_addr, attachment_names, raw_ref FROM messages ORDER BY subject"),
      (std::vector<std::vector<std::string>>{
          {"Grüße", "out", "ada@example.org", "[]", hash(sent) + "#emlx:" + sent},
          {"no list", "in", "ada@example.org", "[]",
           hash(in + "Messages/b\x01\xff.emlx") + "#emlx:" + in + "Messages/b\x01\xEF\xBF\xBD.emlx"},
          {"plain one", "in", "ada@example.org", "[]",
           hash(in + "1/Messages/1.emlx") + "#emlx:" + in + "1/Messages/1.emlx"},
          {"report attached", "in", "bo@example.org", "[\"Q1 report.pdf\"]",
           hash(in + "2/Messages/3.partial.emlx") + "#emlx:" + in + "2/Messages/3.partial.emlx"},
      }));
  EXPECT_EQ(q.Rows("SELECT source_id, kind, channel, display_name FROM sources"),
            (std::vector<std::vector<std::string>>{
                {"applemail:me@example.com", "applemail", "local-store", "Apple Mail bridge"}}));
  EXPECT_EQ(q.Rows("SELECT input_ref, status, error, messages_new FROM collect_runs"),
            (std::vector<std::vector<std::string>>{{"applemail:" + lib(), "partial", note, "4"}}));

  // Nothing changed: the stored files are not read again (no duplicates),
  // those that could not be stored are tried again. "On My Mac" only when
  // asked for.
  CliResult again = run("drop-applemail", {"--self", "me@example.com", "--include-local"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(line("✓", "ACCT-1/INBOX", "+0 messages")), std::string::npos) << again.out;
  EXPECT_NE(again.out.find(line("✓", "On My Mac/Local", "+1 messages")), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("  messages: 1 new, 0 duplicate, 2 skipped\n"), std::string::npos) << again.out;
}

TEST_F(AppleMailTest, ListAndRefusals) {
  CliResult none = run("drop-applemail", {"--self", "me@example.com"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "zelvar-collect: no Apple Mail store found under ~/Library/Mail — run `zelvar-collect doctor`\n");

  buildStore();
  CliResult list = run("drop-applemail", {"--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "library " + lib() +
                          "\n"
                          "  excluded ACCT-1/Deleted Messages — deleted/junk-class folder — never collected\n"
                          "  emlx     ACCT-1/INBOX (8 files)\n"
                          "  excluded ACCT-1/Junk — deleted/junk-class folder — never collected\n"
                          "  emlx     ACCT-1/Sent Messages (1 files)  [sent-class]\n");
  EXPECT_FALSE(testutil::Exists(db()));

  CliResult other = run("drop-applemail", {"--self", "me@example.com", "--account", "nomatch"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "zelvar-collect: no Apple Mail mailboxes found in " + lib() +
                           " matching --account nomatch — run `zelvar-collect doctor`\n");

  // Without Full Disk Access listing the folder fails; root reads it anyway.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((home_ / "Library/Mail").c_str(), 0), 0);
    CliResult denied = run("drop-applemail", {"--self", "me@example.com"});
    chmod((home_ / "Library/Mail").c_str(), 0755);
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("Full Disk Access"), std::string::npos) << denied.err;
  }
}

TEST_F(AppleMailTest, ExportFoldersDropLikeMbox) {
  const std::string inbox = write("Exports/Inbox.mbox/mbox", mboxText(1, 2));
  write("Exports/Inbox.mbox/table_of_contents", std::string("\0\1toc", 5));
  write("Exports/Inbox.mbox/Info.plist", "<plist/>");
  const std::string sub = write("Exports/Inbox.mbox/Projects.mbox/mbox", mboxText(3, 1));
  write("Exports/notes.txt", "not mail");
  const std::string dir = home_ / "Exports";

  CliResult r = run("drop", {dir, "--self", "me@example.com", "--db", db()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, line("✓", "Inbox.mbox/Projects.mbox", "+1 messages") +
                       line("✓", "Inbox.mbox", "+2 messages") + "dropped Exports → " + db() +
                       "\n"
                       "  source:   gmail:me@example.com\n"
                       "  messages: 3 new, 0 duplicate, 0 skipped\n");
  testutil::StoreQuery q(db());
  const std::string h1 = testutil::Sha256Sum(inbox), h2 = testutil::Sha256Sum(sub);
  EXPECT_EQ(q.Column("SELECT subject || ' ' || raw_ref FROM messages ORDER BY subject"),
            "export 1 " + h1 + "#0\nexport 2 " + h1 + "#" + std::to_string(mboxText(1, 1).size()) +
                "\nexport 3 " + h2 + "#0");
  EXPECT_EQ(q.Column("SELECT input_ref || ' ' || status FROM collect_runs"),
            dir + "#sha256:" + h2 + "," + h1 + " ok");

  // One export on its own: the folder names the run, the mbox file's hash
  // the messages.
  CliResult one =
      run("drop", {home_ / "Exports/Inbox.mbox/Projects.mbox", "--self", "me@example.com", "--db", db()});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("  messages: 0 new, 1 duplicate, 0 skipped\n"), std::string::npos) << one.out;

  // Any other folder is refused before a run is begun.
  std::filesystem::create_directories(home_ / "Plain/Sub");
  CliResult plain = run("drop", {home_ / "Plain", "--self", "me@example.com", "--db", db()});
  EXPECT_EQ(plain.status, 1);
  EXPECT_NE(plain.err.find("is a folder without an Apple Mail export"), std::string::npos) << plain.err;
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM collect_runs"), 2);
}

TEST_F(AppleMailTest, SingleMessageFiles) {
  const struct {
    std::string file, content;
    std::string summary;  // the messages line
    std::string ref_at;   // "#<offset>" of the stored message, empty when none
  } cases[] = {
      {"one.emlx", sample("plain.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
      // Dropped by hand, a message marked deleted is still wanted.
      {"gone.emlx", sample("deleted.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
      {"report.partial.emlx", sample("partial.partial.emlx"), "1 new, 0 duplicate, 0 skipped", "#11"},
      {"one.eml", "From: a@example.org\nSubject: eml\nMessage-ID: <e@x>\n\nbody\n",
       "1 new, 0 duplicate, 0 skipped", "#0"},
      {"bad.emlx", sample("badcount.emlx"), "0 new, 0 duplicate, 1 skipped", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = write(c.file, c.content);
    const std::string store = home_ / (c.file + ".db");
    CliResult r = run("drop", {path, "--self", "me@example.com", "--db", store});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  messages: " + c.summary + "\n"), std::string::npos) << r.out;
    testutil::StoreQuery q(store);
    EXPECT_EQ(q.Column("SELECT raw_ref FROM messages"),
              c.ref_at.empty() ? "" : testutil::Sha256Sum(path) + c.ref_at);
  }
}

TEST_F(AppleMailTest, CompressedMboxFiles) {
  for (const char* ext : {"gz", "bz2", "xz", "zst"}) {
    SCOPED_TRACE(ext);
    const std::string path = testutil::Fixture(std::string("compressed/complex.mbox.") + ext);
    const std::string store = home_ / (std::string(ext) + ".db");
    CliResult r = run("drop", {path, "--self", "me@example.com", "--db", store});
    ASSERT_EQ(r.status, 0) << r.err;
    // Python's mailbox counts 2 messages in the uncompressed file.
    EXPECT_NE(r.out.find("  messages: 2 new, 0 duplicate, 0 skipped\n"), std::string::npos) << r.out;
    testutil::StoreQuery q(store);
    const std::string hash = testutil::Sha256Sum(path);
    EXPECT_EQ(q.Column("SELECT input_ref FROM collect_runs"), path + "#sha256:" + hash);
    EXPECT_EQ(q.Int("SELECT COUNT(*) FROM messages WHERE raw_ref LIKE '" + hash + "#%'"), 2);
  }

  const struct {
    std::string name, content, note;
  } odd[] = {
      // "not mail" and a line feed, as `gzip -n` writes it.
      {"notes.txt.gz",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xcb\x2f\x51\xc8\x4d\xcc\xcc\xe1\x02\x00"
                   "\x01\x13\x4b\xe8\x09\x00\x00\x00",
                   29),
       "no messages found in notes.txt.gz"},
      {"cut.mbox.gz", testutil::ReadFile(testutil::Fixture("compressed/complex.mbox.gz")).substr(0, 200),
       "no messages found in cut.mbox.gz (read "},
      {"empty.mbox.xz", "", ""},
  };
  for (const auto& c : odd) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.content);
    CliResult r = run("drop", {path, "--self", "me@example.com", "--db", db()});
    if (util::HasPrefix(c.note, "no messages found")) {
      // Nothing in it is mail: an error, not a note.
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("zelvar-collect: " + c.note), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.note.empty()) {
      EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("  note:     " + c.note), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace zc
