/*
 * Pins the wording of the doctor report line by line. Write() hands made-up profiles and an
 * Assessment to WriteReport, captures the stream and splits it into a Report, whose Section() cuts
 * out the block under one heading. Tests start from Plain(), change a fact or a profile, and
 * compare the block with the expected lines, so an added or lost line fails as well as a changed
 * word. The verdict, the last line and the returned route are checked against one another.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <sstream>

#include "doctor/doctor.h"
#include "testutil/testutil.h"
#include "util/text.h"

namespace zc::doctor {
namespace {

using Lines = std::vector<std::string>;

MailStore Store(std::string kind, int64_t bytes, bool sent = false, std::string skipped = "") {
  MailStore s;
  s.Path = "/p/" + kind;
  s.Folder = "srv/" + kind;
  using tbdrop::StoreKind;
  // Looks the kind up by its printed name, so the tables can use the words KindName gives; a text
  // that matches none leaves Kind at its default.
  for (const StoreKind k :
       {StoreKind::Mbox, StoreKind::Maildir, StoreKind::Excluded, StoreKind::Unreadable}) {
    if (tbdrop::KindName(k) == kind) s.Kind = k;
  }
  s.Bytes = bytes;
  s.IsSent = sent;
  s.Skipped = std::move(skipped);
  return s;
}

Profile Prof(std::string dir, Lines servers, std::vector<MailStore> stores) {
  return Profile{std::move(dir), std::move(servers), std::move(stores)};
}

// A machine with nothing remarkable: every fact known, nothing to warn of.
Assessment Plain() {
  // StorePath stays empty and AppleMail at its default, so the report has no store line and says
  // that there is no Apple Mail store.
  Assessment a;
  a.MacOS = "14.5";
  a.DiskFreeGB = 120;
  a.Admin = true;
  a.MDM = "none";
  return a;
}

// One captured report: `lines` without line feeds for comparing, `route` as WriteReport returned
// it, and `text` raw for searching the bytes.
struct Report {
  Lines lines;
  std::string route;
  std::string text;

  bool Has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The lines from the one equal to `from` up to (not including) the next
  // empty line.
  Lines Section(const std::string& from) const {
    // An unknown heading gives an empty list, so the comparison in the test fails and nothing is
    // read past the end. The heading itself is element 0.
    auto it = std::find(lines.begin(), lines.end(), from);
    Lines out;
    for (; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
    return out;
  }
};

Report Write(const std::vector<Profile>& profiles, const Assessment& a, bool tb = false, bool outlook = false,
             const std::string& server = "") {
  std::ostringstream out;
  Report r;
  r.route = WriteReport(out, server, profiles, tb, outlook, [&] { return a; });
  r.text = out.str();
  EXPECT_EQ(r.text.back(), '\n');
  std::string_view body(r.text);
  // Without its final line feed the text splits into exactly its lines; otherwise an empty piece
  // would follow and lines.back() would not be the recommendation.
  body.remove_suffix(1);
  // Copies, because the views point into r.text, whose characters can move when the Report does.
  for (std::string_view l : util::Split(body, '\n')) r.lines.emplace_back(l);
  return r;
}

// The verdict lines close the Route A section; a warning about the stores does not turn GO into
// NO-GO.
const std::string kNoGo =
    "  Route A verdict: NO-GO yet \u2014 needs Thunderbird account + finished offline sync (see above)";
const std::string kGo =
    "  Route A verdict: GO \u2014 `zelvar-collect drop-thunderbird --self <their@addr>` will ingest now";
// The last line in full; WriteReport returns the same text without "Recommended route: ".
const std::string kNoneYet =
    "Recommended route: file drop \u2014 drop an export (see above), or set up Thunderbird";
// Expected when a profile has ingestible stores whose sizes add up to less than 1048576 bytes; a
// profile without stores gets no such warning.
const Lines kNearlyEmpty = {
    "      \u26a0 stores look nearly empty \u2014 offline sync may still be running or is",
    "        disabled; check Synchronization & Storage, then re-run doctor."};
// Expected when the stores are large enough but none is Sent-class.
const Lines kNoSent = {
    "      \u26a0 no Sent-class store found \u2014 sent mail (the user's own voice) would be",
    "        missing; enable sync on the Sent folder before dropping."};

TEST(DoctorReportTest, FirstLineNamesThePlatformThisWasBuiltFor) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  std::string os = util::ASCIILower(u.sysname);
  std::string arch = u.machine;
  // The report names processors amd64 and arm64, while uname says x86_64, and aarch64 on Linux;
  // arm64 from macOS passes unchanged.
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  Report r = Write({}, Plain());
  EXPECT_EQ(r.lines[0],
            "zelvar-collect doctor \u2014 local preflight (" + os + "/" + arch + ", no network calls)");
  // Sections are set apart by empty lines, which Section() depends on.
  EXPECT_EQ(r.lines[1], "");
}

TEST(DoctorReportTest, NoProfilesAndNoThunderbird) {
  // With no profile the advice turns on whether Thunderbird is installed; here it is not, so the
  // reader is sent to Route B first.
  Report r = Write({}, Plain());
  EXPECT_EQ(r.Section("Route A \u2014 Thunderbird bridge"),
            (Lines{"Route A \u2014 Thunderbird bridge", "  \u2717 Thunderbird installed",
                   "  \u2717 no Thunderbird profile with mail stores found",
                   "    \u2192 not installed: install Thunderbird only if Route B below is NO-GO.", kNoGo}));
  EXPECT_EQ(r.lines.back(), kNoneYet);
  EXPECT_EQ("Recommended route: " + r.route, kNoneYet);
}

TEST(DoctorReportTest, ThunderbirdInstalledWithoutAccount) {
  Report r = Write({}, Plain(), /*tb=*/true);
  EXPECT_EQ(r.Section("Route A \u2014 Thunderbird bridge"),
            (Lines{"Route A \u2014 Thunderbird bridge", "  \u2713 Thunderbird installed",
                   "  \u2717 no Thunderbird profile with mail stores found",
                   "    \u2192 Thunderbird is installed but has no synced account yet: add the M365",
                   "      account, tick 'keep messages on this computer', let folders sync.", kNoGo}));
}

TEST(DoctorReportTest, ProfileLinesStoresAndWarnings) {
  // The report shows the last path component alone; the row that adds a trailing slash must give
  // the same name.
  const std::string dir = "/Users/u/Library/Thunderbird/Profiles/ab12.default-release";
  struct Case {
    std::string name;
    std::vector<Profile> profiles;
    std::string server;
    Lines want;  // the lines after "Thunderbird installed", up to the verdict
    bool ready;
  };
  // Sizes are printed in millions of bytes but judged against 1048576: 400000 + 500000 shows as
  // 0.9 MB and warns, 1048575 shows as 1.0 MB and still warns, 1048576 does not. Maildir stores
  // carry 0 bytes, so they warn however many there are. Excluded stores are left out of count and
  // size. One ready profile is enough for GO, and the filter is named where a profile has no
  // servers.
  const Case cases[] = {
      {"server without stores",
       {Prof(dir, {"outlook.office365.com"}, {})},
       "",
       {"  \u2713 profile ab12.default-release", "      server outlook.office365.com",
        "      stores: 0 ingestible (0.0 MB)"},
       false},
      {"no servers, with the filter named",
       {Prof(dir + "/", {}, {Store("mbox", 5000000, true)})},
       "office365",
       {"  \u2713 profile ab12.default-release", "      (no IMAP servers matching --server office365)",
        "      stores: 1 ingestible (5.0 MB) incl. 1 Sent-class"},
       true},
      {"no servers, no filter",
       {Prof(dir, {}, {})},
       "",
       {"  \u2713 profile ab12.default-release", "      (no IMAP servers)",
        "      stores: 0 ingestible (0.0 MB)"},
       false},
      {"nearly empty, with a sent store",
       {Prof(dir, {"a", "b"}, {Store("mbox", 400000), Store("mbox", 500000, true)})},
       "",
       {"  \u2713 profile ab12.default-release", "      server a", "      server b",
        "      stores: 2 ingestible (0.9 MB) incl. 1 Sent-class", kNearlyEmpty[0], kNearlyEmpty[1]},
       true},
      {"just enough bytes, but nothing sent",
       {Prof(dir, {"a"}, {Store("mbox", 1048576)})},
       "",
       {"  \u2713 profile ab12.default-release", "      server a", "      stores: 1 ingestible (1.0 MB)",
        kNoSent[0], kNoSent[1]},
       true},
      {"one byte short",
       {Prof(dir, {"a"}, {Store("mbox", 1048575, true)})},
       "",
       {"  \u2713 profile ab12.default-release", "      server a",
        "      stores: 1 ingestible (1.0 MB) incl. 1 Sent-class", kNearlyEmpty[0], kNearlyEmpty[1]},
       true},
      {"maildir only: always nearly empty",
       {Prof(dir, {"a"}, {Store("maildir", 0, true), Store("maildir", 0, true)})},
       "",
       {"  \u2713 profile ab12.default-release", "      server a",
        "      stores: 2 ingestible (0.0 MB) incl. 2 Sent-class", kNearlyEmpty[0], kNearlyEmpty[1]},
       true},
      {"excluded folders do not count",
       {Prof(dir, {"a"},
             {Store("excluded", 0, false, "deleted/junk-class folder \u2014 never collected"),
              Store("excluded", 0, false, "deleted/junk-class folder \u2014 never collected")})},
       "",
       {"  \u2713 profile ab12.default-release", "      server a", "      stores: 0 ingestible (0.0 MB)"},
       false},
      {"two profiles, the second one ready",
       {Prof("/x/one", {"a"}, {}), Prof("/x/two", {"b"}, {Store("mbox", 2000000, true)})},
       "",
       {"  \u2713 profile one", "      server a", "      stores: 0 ingestible (0.0 MB)",
        "  \u2713 profile two", "      server b", "      stores: 1 ingestible (2.0 MB) incl. 1 Sent-class"},
       true},
      {"outside names are escaped",
       {Prof("/x/p\x1b[2J", {"evil\x07.example"}, {})},
       "o\x1b]0;t",
       {"  \u2713 profile p\\x1b[2J", "      server evil\\x07.example",
        "      stores: 0 ingestible (0.0 MB)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = Write(c.profiles, Plain(), true, false, c.server);
    Lines section = r.Section("Route A \u2014 Thunderbird bridge");
    // Keeps the iterators below in range: with three lines, begin() + 2 equals end() - 1 and the
    // middle is empty.
    ASSERT_GE(section.size(), 3u);
    EXPECT_EQ(section.back(), c.ready ? kGo : kNoGo);
    EXPECT_EQ(Lines(section.begin() + 2, section.end() - 1), c.want);
    EXPECT_EQ("Recommended route: " + r.route,
              c.ready ? "Recommended route: A (Thunderbird bridge)" : kNoneYet);
    EXPECT_EQ(r.lines.back(), "Recommended route: " + r.route);
    // Looks through the whole report, as the last row puts raw ESC or BEL bytes in the profile,
    // server and filter; escaped, ESC becomes the four visible characters \x1b.
    EXPECT_EQ(r.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.text.find('\x07'), std::string::npos);
  }
}

TEST(DoctorReportTest, RouteBIsNeverReady) {
  // Having Outlook changes the first line and the recommendation, but not the verdict.
  for (bool outlook : {false, true}) {
    SCOPED_TRACE(outlook);
    Report r = Write({}, Plain(), false, outlook);
    EXPECT_EQ(
        r.Section("Route B \u2014 Outlook PST export"),
        (Lines{"Route B \u2014 Outlook PST export",
               outlook ? "  \u2713 Outlook for Mac installed" : "  \u2717 Outlook for Mac not installed",
               "  \u2717 PST export DOES NOT EXIST on macOS \u2014 Outlook for Mac exports .olm, which",
               "    the file drop below reads (Outlook: File \u2192 Export).",
               "  Route B verdict: NO-GO on this machine"}));
    // Where no Thunderbird is ready, the file drop is recommended, with
    // Outlook's own export when Outlook is there.
    EXPECT_EQ(r.route, outlook ? "file drop \u2014 export an .olm from Outlook, then drop it"
                               : "file drop \u2014 drop an export (see above), or set up Thunderbird");
  }
}

TEST(DoctorReportTest, FileDropIsARouteNamingWhatItReads) {
  Report r = Write({}, Plain());
  EXPECT_EQ(r.Section("File drop \u2014 an export you already have"),
            (Lines{"File drop \u2014 an export you already have",
                   "  \u00b7 `zelvar-collect drop <file> --self <their@addr>` reads:",
                   "    mbox, takeout .zip/.tgz, Outlook .pst/.ost, Outlook for Mac .olm, Apple Mail",
                   "    exports (.mbox folders), .eml/.emlx"}));
  // Nothing says the collector cannot read what it reads, nor calls the
  // Thunderbird bridge the file drop.
  EXPECT_EQ(r.text.find("does not read"), std::string::npos);
  EXPECT_EQ(r.text.find("file-drop route"), std::string::npos);
  Lines told = r.Section("Route B \u2014 Outlook PST export");
  for (const std::string& line : r.Section("File drop \u2014 an export you already have"))
    told.push_back(line);
  for (const std::string& line : told) {
    size_t cols = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are skipped.
    // An em dash is e2 80 94; e2 & c0 is c0 and counts, the other two give 80 and do not, so it
    // takes one column.
    for (char c : line) cols += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_LE(cols, 80u) << line;
  }
}

TEST(DoctorReportTest, MachineSection) {
  const std::string admin_yes =
      "  \u2713 admin user (needed for /Applications installs; ~/Applications fallback exists)";
  const std::string admin_no =
      "  \u2717 admin user (needed for /Applications installs; ~/Applications fallback exists)";
  struct Case {
    std::string name;
    Assessment a;
    Lines want;
  };
  // Each row starts from a fresh Plain(), so a change cannot leak into another row.
  auto with = [](auto change) {
    Assessment a = Plain();
    change(a);
    return a;
  };
  // The warning compares the unrounded figure with 10: 9.6 prints as 10 GB and still gets the
  // cross, exactly 10 gets the tick. A fact that is not known drops its line, except that
  // "unknown" as the macOS version is printed and an unknown admin state shows as not admin.
  const Case cases[] = {
      {"plain",
       Plain(),
       {"Machine", "  \u00b7 macOS 14.5", "  \u2713 disk free: 120 GB", admin_yes,
        "  \u2713 no device management detected"}},
      {"tight disk shown rounded",
       with([](Assessment& a) { a.DiskFreeGB = 9.6; }),
       {"Machine", "  \u00b7 macOS 14.5",
        "  \u2717 disk free: 10 GB  \u26a0 tight for a large mailbox sync \u2014 check before starting",
        admin_yes, "  \u2713 no device management detected"}},
      {"exactly ten",
       with([](Assessment& a) { a.DiskFreeGB = 10; }),
       {"Machine", "  \u00b7 macOS 14.5", "  \u2713 disk free: 10 GB", admin_yes,
        "  \u2713 no device management detected"}},
      {"all unknown",
       with([](Assessment& a) {
         // The values the probes fall back to when their tools fail.
         a.MacOS = "unknown";
         // 0 stands for not known, so the disk line is left out instead of claiming a full disk.
         a.DiskFreeGB = 0;
         a.Admin = false;
         a.MDM = "unknown";
       }),
       {"Machine", "  \u00b7 macOS unknown", admin_no}},
      {"probe said nothing, under management",
       with([](Assessment& a) {
         // Empty, unlike "unknown", drops the macOS line.
         a.MacOS = "";
         a.MDM = "enrolled";
       }),
       {"Machine", "  \u2713 disk free: 120 GB", admin_yes,
        "  \u26a0 this Mac is under device management (MDM) \u2014 unsigned tools and new apps",
        "    may be blocked by policy; expect surprises, have the IT one-pager ready"}},
      {"version with control characters",
       with([](Assessment& a) { a.MacOS = "\x1b[31m14\r"; }),
       {"Machine", "  \u00b7 macOS \\x1b[31m14\\x0d", "  \u2713 disk free: 120 GB", admin_yes,
        "  \u2713 no device management detected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write({}, c.a).Section("Machine"), c.want);
  }
}

TEST(DoctorReportTest, StoreAndClaudeSection) {
  testutil::TempDir dir;
  const std::string db = dir / "orvel.db";
  testutil::WriteFile(db, std::string(2500000, 'x'));
  struct Case {
    std::string name;
    std::string store_path;
    bool claude;
    std::string version;
    Lines want;
  };
  // The rows differ in store_path and do not set StoreExists, so the store line follows from the
  // file found at that path, 2500000 bytes printing as 2.5 MB. An empty path drops the line, and
  // an empty version leaves no space after "installed".
  const Case cases[] = {
      {"store there, Claude with version",
       db,
       true,
       "0.9.3",
       {"Store & serve", "  \u2713 orvel store exists: " + db + " (2.5 MB)",
        "  \u00b7 no Apple Mail store (~/Library/Mail)", "  \u2713 Claude Desktop installed 0.9.3"}},
      {"no store yet, Claude version unreadable",
       dir / "none/orvel.db",
       true,
       "",
       {"Store & serve",
        "  \u00b7 no orvel store yet (will be created at " + (dir / "none/orvel.db") + " on first drop)",
        "  \u00b7 no Apple Mail store (~/Library/Mail)", "  \u2713 Claude Desktop installed"}},
      {"no store path, no Claude",
       "",
       false,
       "",
       {"Store & serve", "  \u00b7 no Apple Mail store (~/Library/Mail)",
        "  \u2717 Claude Desktop not installed \u2014 install it before the extension step"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assessment a = Plain();
    a.StorePath = c.store_path;
    a.ClaudeInstalled = c.claude;
    a.ClaudeVersion = c.version;
    EXPECT_EQ(Write({}, a).Section("Store & serve"), c.want);
  }
}

TEST(DoctorReportTest, AppleMailStoreLine) {
  const struct {
    std::string state, path, line;
  } cases[] = {
      {"readable", "/h/Library/Mail/V10",
       "  \u2713 Apple Mail store readable: /h/Library/Mail/V10 (`zelvar-collect drop-applemail --self "
       "<their@addr>`)"},
      {"denied", "",
       "  \u2717 Apple Mail store not readable \u2014 give the terminal Full Disk Access in System Settings "
       "\u2192 Privacy & Security"},
      {"none", "", "  \u00b7 no Apple Mail store (~/Library/Mail)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Assessment a = Plain();
    a.AppleMail = c.state;
    a.AppleMailPath = c.path;
    const Lines section = Write({}, a).Section("Store & serve");
    ASSERT_GE(section.size(), 2u);
    // Element 1 follows the heading directly because Plain() has no store path and so no store
    // line.
    EXPECT_EQ(section[1], c.line);
  }
}

TEST(DoctorReportTest, WholeReportWhenRouteAIsReady) {
  Assessment a = Plain();
  // The path must not exist, or the report would give the size of a store in place of "no orvel
  // store yet".
  a.StorePath = "/nonexistent/orvel.db";
  a.ClaudeInstalled = true;
  a.ClaudeVersion = "0.9.3";
  // 3000000 + 2000000 bytes is above the 1048576 limit and one store is Sent-class, so neither
  // warning appears. The filter is not printed, since the profile has a server.
  const std::vector<Profile> profiles = {Prof("/h/Profiles/x.default", {"outlook.office365.com"},
                                              {Store("mbox", 3000000), Store("mbox", 2000000, true)})};
  Report r = Write(profiles, a, true, false, "office365");
  // The first line depends on the machine, so it is taken from the report itself; the platform
  // test checks its wording.
  const Lines want = {
      r.lines[0],
      "",
      "Route A \u2014 Thunderbird bridge",
      "  \u2713 Thunderbird installed",
      "  \u2713 profile x.default",
      "      server outlook.office365.com",
      "      stores: 2 ingestible (5.0 MB) incl. 1 Sent-class",
      kGo,
      "",
      "Route B \u2014 Outlook PST export",
      "  \u2717 Outlook for Mac not installed",
      "  \u2717 PST export DOES NOT EXIST on macOS \u2014 Outlook for Mac exports .olm, which",
      "    the file drop below reads (Outlook: File \u2192 Export).",
      "  Route B verdict: NO-GO on this machine",
      "",
      "File drop \u2014 an export you already have",
      "  \u00b7 `zelvar-collect drop <file> --self <their@addr>` reads:",
      "    mbox, takeout .zip/.tgz, Outlook .pst/.ost, Outlook for Mac .olm, Apple Mail",
      "    exports (.mbox folders), .eml/.emlx",
      "",
      "Machine",
      "  \u00b7 macOS 14.5",
      "  \u2713 disk free: 120 GB",
      "  \u2713 admin user (needed for /Applications installs; ~/Applications fallback exists)",
      "  \u2713 no device management detected",
      "",
      "Store & serve",
      "  \u00b7 no orvel store yet (will be created at /nonexistent/orvel.db on first drop)",
      "  \u00b7 no Apple Mail store (~/Library/Mail)",
      "  \u2713 Claude Desktop installed 0.9.3",
      "",
      "Recommended route: A (Thunderbird bridge)",
  };
  // Comparing all lines also fixes the order of the sections and the single empty line between
  // them, which the section tests do not see.
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(r.route, "A (Thunderbird bridge)");
}

}  // namespace
}  // namespace zc::doctor
