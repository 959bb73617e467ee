// The store as the extension reads it: SQLite's official WebAssembly build
// under Node.js, given nothing but the store file's bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace zc {
namespace {

using testutil::CliResult;
using namespace std::string_literals;

// Drops a four-message mbox with the program at ZC_BINARY, then hands the resulting file and nine
// queries to a Node.js script and compares its JSON with the expected rows. The test never opens
// the store itself, so a pass speaks for what the WebAssembly build can read and search.
TEST(WasmReadTest, DroppedStoreReadsAndSearchesInTheExtensionsSQLite) {
  const std::string script = std::string(ZC_WASM_DIR) + "/read_store.mjs";
  ASSERT_TRUE(testutil::Exists(std::string(ZC_WASM_DIR) + "/node_modules/@sqlite.org/sqlite-wasm"))
      << "run scripts/install-deps.sh";

  testutil::TempDir home;
  const std::string mbox = home / "takeout.mbox";
  // The s suffix on the literal matters: it makes a std::string of the full length, while a plain
  // literal would be cut at the embedded NUL and lose the walrus text.
  testutil::WriteFile(mbox,
                      "From a Mon Mar 10 08:00:00 2025\n"
                      "From: Ottoline Vance <ottoline@example.org>\nTo: me@example.com\n"
                      "Subject: Quarterly zebra report\nMessage-ID: <z1@example.org>\n"
                      "Date: Mon, 10 Mar 2025 08:00:00 +0100\n\nFigures attached.\n\n"
                      "From b Tue Mar 11 09:30:00 2025\n"
                      "From: Me <me@example.com>\nTo: ottoline@example.org\n"
                      "Subject: Re: Quarterly zebra report\nMessage-ID: <z2@example.com>\n"
                      "In-Reply-To: <z1@example.org>\nDate: Tue, 11 Mar 2025 09:30:00 +0000\n\n"
                      "Thanks, the marmalade numbers look right.\n\n"
                      "From c Wed Mar 12 10:00:00 2025\n"
                      "From: Bram <bram@example.net>\nTo: me@example.com\n"
                      "Subject: Lunch\nMessage-ID: <l1@example.net>\n"
                      "Date: Wed, 12 Mar 2025 10:00:00 -0500\n\nNoon at the usual place?\n\n"
                      // A NUL in the body would end the text for this reader.
                      "From d Thu Mar 13 11:00:00 2025\n"
                      "From: Dora <dora@example.net>\nTo: me@example.com\n"
                      "Subject: Null\nMessage-ID: <n1@example.net>\n"
                      "Date: Thu, 13 Mar 2025 11:00:00 -0500\n\nBefore the NUL\0after it, a walrus.\n"s);
  const std::string db = home / "orvel.db";
  CliResult r = testutil::Run(ZC_BINARY, {"drop", mbox, "--self", "me@example.com", "--db", db},
                              {{"HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reader gets one file only. Rows still sitting in a write-ahead log beside it would be
  // missing there, so the drop must leave neither side file behind.
  EXPECT_FALSE(testutil::Exists(db + "-wal"));
  EXPECT_FALSE(testutil::Exists(db + "-shm"));

  const std::string hit =
      "SELECT m.subject FROM messages_fts JOIN messages m ON m.rowid = messages_fts.rowid WHERE messages_fts "
      "MATCH ";
  // Results come back in this order, so the expected rows below must follow it. Comparing
  // thread_key with that of the 11 March reply gives 1, 1, 0, 0 by date without fixing the key's
  // own value. Sorting ts as text works despite the differing offsets because each message has its
  // own day.
  const std::vector<std::string> queries = {
      "SELECT source_id, kind, channel, self_addrs FROM sources",
      "SELECT status, messages_new, messages_dup, error IS NULL, finished_at IS NOT NULL FROM collect_runs",
      "SELECT direction, ts, from_addr, to_addrs, thread_key = (SELECT thread_key FROM messages WHERE ts "
      "LIKE "
      "'2025-03-11%') FROM messages ORDER BY ts",
      hit + "'subject:zebra' ORDER BY m.ts",
      hit + "'body_text:marmalade'",
      hit + "'from_addr:bram'",
      hit + "'noon'",
      "SELECT body_text, length(body_text) FROM messages WHERE subject = 'Null'",
      hit + "'walrus'",
  };
  std::vector<std::string> args = {"node", script, db};
  args.insert(args.end(), queries.begin(), queries.end());
  CliResult read = testutil::Run("/usr/bin/env", args, {{"HOME", home.path()}});
  ASSERT_EQ(read.status, 0) << read.err;
  // SQL truths show as 1 and 0, so the run row 4,0,1,1 means four new, no duplicates, no error,
  // finished. Length 33 is 14 characters before the NUL plus 19 after it; SQLite's length() stops
  // at a NUL, so a stored one would give 14.
  const std::string rows =
      "\"write_version\":1,\"results\":["
      "[[\"gmail:me@example.com\",\"gmail\",\"file-drop\",\"[\\\"me@example.com\\\"]\"]],"
      "[[\"ok\",4,0,1,1]],"
      "[[\"in\",\"2025-03-10T08:00:00+01:00\",\"ottoline@example.org\",\"[\\\"me@example.com\\\"]\",1],"
      "[\"out\",\"2025-03-11T09:30:00Z\",\"me@example.com\",\"[\\\"ottoline@example.org\\\"]\",1],"
      "[\"in\",\"2025-03-12T10:00:00-05:00\",\"bram@example.net\",\"[\\\"me@example.com\\\"]\",0],"
      "[\"in\",\"2025-03-13T11:00:00-05:00\",\"dora@example.net\",\"[\\\"me@example.com\\\"]\",0]],"
      "[[\"Quarterly zebra report\"],[\"Re: Quarterly zebra report\"]],"
      "[[\"Re: Quarterly zebra report\"]],"
      "[[\"Lunch\"]],"
      "[[\"Lunch\"]],"
      "[[\"Before the NULafter it, a walrus.\",33]],"
      "[[\"Null\"]]]}\n";
  // The expected text starts inside the JSON object, hence a search and not equality; its closing
  // brace and line feed still rule out further result sets.
  EXPECT_NE(read.out.find(rows), std::string::npos) << read.out;
}

}  // namespace
}  // namespace zc
