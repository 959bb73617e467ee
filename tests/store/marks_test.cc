/*
 * Checks the marks a store keeps about files already read: one mark per source and path, holding
 * the file's identity, size, times and how far it was read. Marks are written inside a
 * transaction, read back or forgotten on the store itself, and compared with a fresh file stamp by
 * Unchanged. The change time is kept in a table of its own, so a mark can exist without one, and
 * such a mark must not count as unchanged.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/store.h"
#include "testutil/testutil.h"

namespace zc::store {
namespace {

TEST(MarksTest, AVersionOneStoreIsUpgradedInPlaceAndItsRowsKept) {
  testutil::TempDir dir;
  const std::string path = dir / "orvel.db";
  {
    auto st = Open(path);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(EnsureSource(*st, "gmail:me@example.com", "gmail", "file-drop", "", {"me@example.com"}));
    ASSERT_TRUE(st->Close());
  }
  // Make it a store as the first schema left it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Only the marks table and the version are set back; the source row stays, to show that the
  // upgrade keeps data. Opening must then make the table again, empty, and raise the version to 2.
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TABLE store_marks; UPDATE schema_meta SET value = '1' WHERE key = "
                         "'schema_version';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto st = Open(path);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(st->Close());
  testutil::StoreQuery q(path);
  EXPECT_EQ(q.Column("SELECT value FROM schema_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(q.Int("SELECT COUNT(*) FROM store_marks"), 0);
  EXPECT_EQ(q.Column("SELECT source_id FROM sources"), "gmail:me@example.com");
}

TEST(MarksTest, WrittenInATransactionReadBackPerSourceAndForgotten) {
  testutil::TempDir dir;
  auto st = Open(dir / "orvel.db");
  ASSERT_TRUE(st) << st.error().Message();
  // A path that is not UTF-8 is kept byte for byte.
  const std::string folder = "/p/ImapMail/x/Caf\xe9";
  // The values are device, inode, size, modification time, end offset and prefix hash, in that
  // order.
  Mark m{folder, 64769, 1234567, 4096, 1765843200123456789, 4000, std::string(64, 'a')};
  // An end offset of -1 with an empty hash is a mark that records no read position. It uses the
  // same path as the mark above, so the two differ by source alone.
  Mark bare{folder, 1, 2, 3, 4, -1, ""};

  {
    auto tx = Tx::Begin(*st);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(WriteMark(*tx, "thunderbird:a@x", m));
    ASSERT_TRUE(WriteMark(*tx, "thunderbird:b@x", bare));
    // Not committed: nothing is there.
  }
  // The transaction above went out of scope without Commit, which rolls it back.
  auto none = ReadMark(*st, "thunderbird:a@x", folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  {
    auto tx = Tx::Begin(*st);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(WriteMark(*tx, "thunderbird:a@x", m));
    ASSERT_TRUE(WriteMark(*tx, "thunderbird:b@x", bare));
    ASSERT_TRUE(tx->Commit());
  }
  auto a = ReadMark(*st, "thunderbird:a@x", folder);
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->Device, 64769);
  EXPECT_EQ((*a)->Inode, 1234567);
  EXPECT_EQ((*a)->Size, 4096);
  EXPECT_EQ((*a)->MtimeNs, 1765843200123456789);
  EXPECT_EQ((*a)->EndOffset, 4000);
  EXPECT_EQ((*a)->PrefixHash, std::string(64, 'a'));
  auto b = ReadMark(*st, "thunderbird:b@x", folder);
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*b)->EndOffset, -1);
  EXPECT_EQ((*b)->Inode, 2);

  ASSERT_TRUE(ForgetMark(*st, "thunderbird:a@x", folder));
  auto gone = ReadMark(*st, "thunderbird:a@x", folder);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // Forgetting is by source and path together: the other source's mark for the same path stays.
  auto kept = ReadMark(*st, "thunderbird:b@x", folder);
  ASSERT_TRUE(kept && kept->has_value());
}

TEST(MarksTest, TheChangeTimeMustMatchAndAMarkWithoutOneIsNeverTrusted) {
  testutil::TempDir dir;
  const std::string path = dir / "orvel.db";
  auto st = Open(path);
  ASSERT_TRUE(st) << st.error().Message();
  const util::FileStamp stamp{64769, 1234567, 4096, 1765843200123456789, 1765843300000000042};
  {
    auto tx = Tx::Begin(*st);
    ASSERT_TRUE(tx);
    // Two kinds of mark are written from one stamp: the first also carries a hash, the second has
    // end offset -1. Both must match the stamp as long as the change time does.
    ASSERT_TRUE(WriteMark(*tx, "s", WholeFileMark("/a", stamp, std::string(64, 'a'))));
    ASSERT_TRUE(WriteMark(*tx, "s", StampMark("/b", stamp)));
    ASSERT_TRUE(tx->Commit());
  }
  auto a = ReadMark(*st, "s", "/a");
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ((*a)->CtimeNs, 1765843300000000042);
  EXPECT_TRUE(Unchanged(**a, stamp));
  util::FileStamp copied = stamp;  // cp -p over it: all the same but the change time
  copied.CtimeNs += 1;
  EXPECT_FALSE(Unchanged(**a, copied));
  auto b = ReadMark(*st, "s", "/b");
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*b)->EndOffset, -1);
  EXPECT_TRUE(Unchanged(**b, stamp));

  // A mark as an older build wrote it: no change time. Read back, it is
  // never taken for unchanged, so its store is read again.
  testutil::StoreQuery(st->DB.get()).Int("DELETE FROM store_mark_ctimes WHERE path = CAST('/a' AS BLOB)");
  auto old = ReadMark(*st, "s", "/a");
  ASSERT_TRUE(old && old->has_value());
  EXPECT_EQ((*old)->CtimeNs, -1);
  EXPECT_FALSE(Unchanged(**old, stamp));
  // Here both sides hold -1, so a plain comparison would find them equal. A missing change time
  // has to be refused before comparing.
  util::FileStamp zero = stamp;
  zero.CtimeNs = -1;
  EXPECT_FALSE(Unchanged(**old, zero));

  // Forgetting a mark forgets its change time with it.
  ASSERT_TRUE(ForgetMark(*st, "s", "/b"));
  // The count covers the whole table: the row of /a was deleted above, so the row of /b was the
  // last one.
  EXPECT_EQ(testutil::StoreQuery(st->DB.get()).Int("SELECT COUNT(*) FROM store_mark_ctimes"), 0);
}

}  // namespace
}  // namespace zc::store
