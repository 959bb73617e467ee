/*
 * Builds tar archives in a temporary directory, opens them with OpenDrop and checks which entries
 * become mail streams, in what order and with which bytes. Hash, note and stream list are expected
 * as soon as the drop is open; the mail itself comes from opening a stream, as often and in
 * whatever order the caller likes. Damage is tested on both sides of one line: an archive that
 * fails before a mail entry is found is refused, while one that fails later opens with a note
 * saying so.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mbox/drop.h"
#include "mbox/read_all.h"
#include "testutil/archive.h"
#include "testutil/testutil.h"
#include "util/sha256.h"

namespace zc::mbox {
namespace {

using testutil::ArchiveEntry;
using testutil::ArchiveFormat;

// Names come in drop order, so one comparison catches a missing, extra or misplaced entry.
std::vector<std::string> names(const Drop& d) {
  std::vector<std::string> out;
  for (const Stream& s : d.Streams) out.push_back(s.Name);
  return out;
}

// An mbox of `count` small messages, each with a body of its own.
std::string numbered(int count) {
  // Body numbers are multiples of 7919 (message 2 carries 15838), so a swapped or repeated stretch
  // shows in a byte comparison. The product fits a 32-bit int up to a count of 271,181; the
  // largest used here is 20,000.
  std::string mbox;
  for (int i = 1; i <= count; ++i) {
    mbox +=
        "From a@example.org Thu Mar 13 09:12:44 2025\nFrom: a@example.org\nSubject: " + std::to_string(i) +
        "\n\nBody " + std::to_string(i * 7919) + "\n\n";
  }
  return mbox;
}

TEST(TarDropTest, MboxEntriesInArchiveOrderInEveryDialect) {
  const std::string all_mail = testutil::ReadFile(testutil::Fixture("mbox/perceval-mbox_complex.mbox"));
  const std::string other = testutil::ReadFile(testutil::Fixture("mbox/tika-testMBOX_complex.mbox"));
  const std::string tiny = testutil::ReadFile(testutil::Fixture("mbox/tika-simple.mbox"));
  // Over 100 bytes: a long-name record in GNU tar, an extended header in pax,
  // prefix and name in ustar.
  const std::string long_name =
      "Takeout/Mail/A label with a rather long name that goes on/and a sub-label that is long as "
      "well/Inbox.MBOX";
  // Guards the premise: a shorter name would fit the plain header field and leave long-name
  // handling untested.
  ASSERT_GT(long_name.size(), 100u);
  // Only regular files whose names end in .mbox, whatever the letter case, should come out:
  // Inbox.MBOX does, notes.mbox.txt does not. The links and the folder have the right ending, so
  // their type must rule them out.
  const std::vector<ArchiveEntry> entries = {
      ArchiveEntry::Folder("Takeout/"),
      ArchiveEntry::Folder("Takeout/Mail/"),
      {"Takeout/Mail/All mail.mbox", all_mail},
      {"Takeout/readme.html", "<html></html>"},
      {long_name, other},
      {"Takeout/Mail/notes.mbox.txt", tiny},
      ArchiveEntry::Symlink("Takeout/Mail/Link.mbox", "All mail.mbox"),
      ArchiveEntry::Hardlink("Takeout/Mail/Hard.mbox", "Takeout/Mail/All mail.mbox"),
      ArchiveEntry::Folder("Takeout/Mail/Folder.mbox/"),
      // Names are only names: nothing is written anywhere.
      {"../../escape.mbox", tiny},
      {"/etc/rooted.mbox", tiny},
      {".mbox", tiny},
  };
  // Kept in archive order; the checks below pick streams by position, 1 being the long name and 4
  // the bare .mbox.
  const std::vector<std::string> want = {"Takeout/Mail/All mail.mbox", long_name, "../../escape.mbox",
                                         "/etc/rooted.mbox", ".mbox"};
  // Parallel to want: index i holds the content expected of the stream named there.
  const std::vector<std::string> want_data = {all_mail, other, tiny, tiny, tiny};

  struct Case {
    const char* file;
    ArchiveFormat format;
    bool gzip;
  };
  const Case cases[] = {
      {"gnu.tgz", ArchiveFormat::kGnuTar, true},         {"pax.TAR.GZ", ArchiveFormat::kPaxTar, true},
      {"ustar.tar", ArchiveFormat::kUstarTar, false},    {"pax.tar", ArchiveFormat::kPaxTar, false},
      {"gnu-gzipped.Tar", ArchiveFormat::kGnuTar, true},  // the content decides, not the name
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir / c.file;
    testutil::WriteArchive(path, entries, c.format, c.gzip);
    auto d = OpenDrop(path);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Path, path);
    // The separate hash covers the whole file, so the bytes after the last .mbox entry must have
    // been read too.
    EXPECT_EQ(d->ContainerHash, util::HashFile(path).value()) << "one pass hashes every byte";
    EXPECT_EQ(d->Note, "");
    // Fatal on mismatch, because the lines below index Streams by want's positions.
    ASSERT_EQ(names(*d), want);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(readAll(d->Streams[i]), want_data[i]) << want[i];
    // Going back starts over; going forward skips what lies between.
    EXPECT_EQ(readAll(d->Streams[1]), other);
    EXPECT_EQ(readAll(d->Streams[4]), tiny);
    EXPECT_EQ(readAll(d->Streams[0]), all_mail);
    EXPECT_EQ(d->RawRef(d->Streams[1].Name, 42), d->ContainerHash + "#" + long_name + "#42");
  }
  EXPECT_FALSE(testutil::Exists(dir / "../../escape.mbox"));
  EXPECT_FALSE(testutil::Exists("/etc/rooted.mbox"));
}

TEST(TarDropTest, StreamsOpenedTogetherReadIndependently) {
  testutil::TempDir dir;
  const std::string a = numbered(300), b = numbered(200);
  testutil::WriteArchive(dir / "t.tgz", {{"a.mbox", a}, {"b.mbox", b}}, ArchiveFormat::kPaxTar, true);
  auto d = OpenDrop(dir / "t.tgz");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Streams.size(), 2u);
  // Stream 0 is opened twice: each Open must give a source with its own position, starting at the
  // beginning.
  auto first = d->Streams[0].Open();
  auto second = d->Streams[1].Open();
  auto again = d->Streams[0].Open();
  ASSERT_TRUE(first && second && again);
  std::string got[3];
  // Borrowed pointers: first, second and again own the sources and must outlive the loop.
  util::ByteSource* srcs[3] = {first->get(), second->get(), again->get()};
  // Interleaved small reads: no stream moves another.
  for (bool more = true; more;) {
    // The loop ends after a round in which all three reads give zero bytes. b is the shortest, so
    // its source is read on past its end and must keep answering zero, not an error.
    more = false;
    for (int i = 0; i < 3; ++i) {
      char buf[97];
      auto n = srcs[i]->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().Message();
      got[i].append(buf, *n);
      more = more || *n > 0;
    }
  }
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], a);
}

TEST(TarDropTest, ArchivesThatCannotServe) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "text.tgz",
                      "From a@example.org Thu Mar 13 09:12:44 2025\nSubject: x\n\nnot a tar\n");
  testutil::WriteFile(dir / "empty.tar", "");
  // The last name contains .mbox but ends in .zip, so it must not pass for mail.
  testutil::WriteArchive(dir / "files.tgz",
                         {ArchiveEntry::Folder("Takeout/"),
                          {"Takeout/readme.html", "<p>"},
                          {"Takeout/Drive/mail.mbox.zip", testutil::Noise(1000)}},
                         ArchiveFormat::kGnuTar, true);
  // No entries, yet well formed: it gets the "no .mbox entries" message, unlike empty.tar, which
  // has no bytes at all.
  testutil::WriteArchive(dir / "nothing.tar", {}, ArchiveFormat::kPaxTar, false);
  // Cut inside the first entry, long before any .mbox entry.
  testutil::WriteArchive(dir / "whole.tgz",
                         {{"Takeout/photo.jpg", testutil::Noise(1 << 20)}, {"Takeout/a.mbox", numbered(5)}},
                         ArchiveFormat::kGnuTar, true);
  // A photo of 1 MiB stands before five short messages, so the midpoint falls inside the photo.
  std::string whole = testutil::ReadFile(dir / "whole.tgz");
  testutil::WriteFile(dir / "cut-early.tgz", whole.substr(0, whole.size() / 2));
  // A gzip header and then rubbish.
  testutil::WriteFile(dir / "bad-deflate.tgz",
                      std::string("\x1f\x8b\x08\x00\0\0\0\0\0\x03", 10) + testutil::Noise(4096));

  struct Case {
    const char* file;
    std::string want;  // %s stands for the path
  };
  const Case cases[] = {
      {"text.tgz", "open takeout archive: Unrecognized archive format"},
      {"empty.tar", "open takeout archive: Unrecognized archive format"},
      {"files.tgz", "no .mbox entries inside %s"},
      {"nothing.tar", "no .mbox entries inside %s"},
      {"cut-early.tgz", "open takeout archive: truncated gzip input"},
      {"bad-deflate.tgz", "open takeout archive: gzip decompression failed"},
      {"missing.tgz", "open %s: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir / c.file;
    auto d = OpenDrop(path);
    ASSERT_FALSE(d);
    std::string want = c.want;
    // The temporary path is known only at run time, hence the placeholder; rows without one are
    // compared as they stand.
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, path);
    EXPECT_EQ(d.error().Message(), want);
  }
}

TEST(TarDropTest, CutArchivesKeepWhatWasRead) {
  testutil::TempDir dir;
  const std::string mail = numbered(20000);
  const std::string small = testutil::ReadFile(testutil::Fixture("mbox/tika-complex.mbox"));
  testutil::WriteArchive(dir / "mail.tgz", {{"Takeout/Mail/All mail.mbox", mail}}, ArchiveFormat::kPaxTar,
                         true);
  testutil::WriteArchive(dir / "mail.tar", {{"Takeout/Mail/All mail.mbox", mail}}, ArchiveFormat::kPaxTar,
                         false);
  testutil::WriteArchive(
      dir / "then-photo.tgz",
      {{"Takeout/Mail/Inbox.mbox", small}, {"Takeout/photo.jpg", testutil::Noise(1 << 20)}},
      ArchiveFormat::kGnuTar, true);
  for (const char* name : {"mail.tgz", "mail.tar", "then-photo.tgz"}) {
    // Half of the file's bytes, compressed or not. In then-photo.tgz the small mailbox comes
    // first, so it survives and the photo is broken off.
    std::string whole = testutil::ReadFile(dir / name);
    testutil::WriteFile(dir / ("cut-" + std::string(name)), whole.substr(0, whole.size() / 2));
  }

  struct Case {
    const char* file;
    std::string stream;
    std::string read_err;  // what ends the stream; empty when it reads through
    std::string note;
  };
  const Case cases[] = {
      {"cut-mail.tgz", "Takeout/Mail/All mail.mbox", "truncated gzip input",
       "read Takeout/Mail/All mail.mbox: truncated gzip input"},
      {"cut-mail.tar", "Takeout/Mail/All mail.mbox", "Truncated tar archive",
       "read Takeout/Mail/All mail.mbox: Truncated tar archive"},
      // The mail is whole, but whatever followed the cut is lost: the drop
      // must not pass for complete.
      {"cut-then-photo.tgz", "Takeout/Mail/Inbox.mbox", "", "read Takeout/photo.jpg: truncated gzip input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir / c.file;
    auto d = OpenDrop(path);
    ASSERT_TRUE(d) << d.error().Message();
    // The hash is that of the cut file as it lies on disk, not of the whole one.
    EXPECT_EQ(d->ContainerHash, util::HashFile(path).value());
    EXPECT_EQ(names(*d), std::vector<std::string>{c.stream});
    EXPECT_EQ(d->Note, c.note);
    std::string err;
    // The note was set at opening; reading the stream afterwards must meet the failure by itself.
    std::string data = readAll(d->Streams[0], &err);
    EXPECT_EQ(err, c.read_err);
    // Only the row without a read error holds small; the other two hold a part of mail.
    if (c.read_err.empty()) {
      EXPECT_EQ(data, small);
    } else {
      // What came before the cut is delivered as it was.
      EXPECT_GT(data.size(), mail.size() / 10);
      // Strictly less than the whole shows that the cut reached the mail; the prefix check then
      // rules out altered bytes.
      EXPECT_LT(data.size(), mail.size());
      EXPECT_EQ(data, mail.substr(0, data.size()));
    }
  }
}

}  // namespace
}  // namespace zc::mbox
