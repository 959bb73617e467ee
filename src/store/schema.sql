-- orvel store, schema version 2.
--
-- zelvar-collect is the only writer of this file; the zelvar extension reads
-- it with its own SQLite. Migrations are versioned and additive only: a later
-- version adds tables, columns or indexes and records its number in
-- schema_meta, never changes what is here.
-- Timestamps are lossless RFC 3339 text: a message's own time keeps the
-- offset it came with; the collector's own times are UTC with "Z".
-- Lists are compact JSON arrays of strings.

CREATE TABLE IF NOT EXISTS schema_meta (
  key   TEXT PRIMARY KEY,  -- name of the setting
  value TEXT NOT NULL      -- its value
);

CREATE TABLE IF NOT EXISTS sources (
  source_id    TEXT PRIMARY KEY,  -- the source's id, e.g. gmail:me@example.com
  kind         TEXT NOT NULL,     -- kind of mail service: gmail, outlook, thunderbird, applemail, slack, teams
  channel      TEXT NOT NULL,     -- how the mail reached the collector: file-drop, local-store, device-api
  display_name TEXT,              -- a readable name for the source
  self_addrs   TEXT,              -- JSON array of the user's own addresses here, for direction (in/out)
  created_at   TEXT NOT NULL      -- when the source was first registered
);

CREATE TABLE IF NOT EXISTS messages (
  id               TEXT PRIMARY KEY,  -- SHA-256 over source id, Message-ID and time; stable across drops
  source_id        TEXT NOT NULL REFERENCES sources(source_id),  -- the source the message belongs to
  direction        TEXT NOT NULL CHECK (direction IN ('in','out')),  -- in: received; out: sent by the user
  ts               TEXT NOT NULL,     -- the message's time with its own offset; empty when it has no usable time
  from_addr        TEXT,              -- the sender's address
  to_addrs         TEXT,              -- JSON array of recipient addresses
  cc_addrs         TEXT,              -- JSON array of copy recipient addresses
  subject          TEXT,              -- the decoded subject
  body_text        TEXT,              -- cleaned body text: the plain-text part, else the HTML part as text
  thread_key       TEXT,              -- root of the References / In-Reply-To chain, else a normalised-subject key
  has_attachments  INTEGER NOT NULL DEFAULT 0,  -- 1 when the message has attachments, else 0
  attachment_names TEXT,              -- JSON array of attachment file names; names only, never content
  raw_ref          TEXT,              -- provenance: content hash of the dropped file, '#', byte offset; or a store-native pointer
  collected_at     TEXT NOT NULL      -- when the collector stored the row
);

CREATE INDEX IF NOT EXISTS idx_messages_ts ON messages(ts);
CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(thread_key);
CREATE INDEX IF NOT EXISTS idx_messages_source ON messages(source_id);

-- Full-text index over messages, by rowid; it holds no copy of the text.
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  subject, body_text, from_addr,
  content='messages', content_rowid='rowid'
);

CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, body_text, from_addr)
  VALUES (new.rowid, new.subject, new.body_text, new.from_addr);
END;

CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, body_text, from_addr)
  VALUES ('delete', old.rowid, old.subject, old.body_text, old.from_addr);
END;

CREATE TABLE IF NOT EXISTS collect_runs (
  run_id       INTEGER PRIMARY KEY AUTOINCREMENT,  -- the run's number; never reused
  source_id    TEXT NOT NULL,     -- the source the run collected into
  started_at   TEXT NOT NULL,     -- when the run began
  finished_at  TEXT,              -- when it ended; NULL while running or if it never finished
  input_ref    TEXT,              -- what was collected: file path and content hash, or a description
  messages_new INTEGER DEFAULT 0, -- messages stored as new
  messages_dup INTEGER DEFAULT 0, -- messages found already stored
  status       TEXT,              -- ok, partial or failed; NULL while running
  error        TEXT               -- the first problem met, or NULL
);

-- Per-source figures of the store summary (version 2), so that the summary
-- reads one short row per source instead of every message. The triggers
-- keep them exact in the transaction of every change to messages: a
-- duplicate that is ignored fires nothing, a batch that is rolled back (or
-- lost with a killed process) takes its changes with it, and collectors
-- take turns at the write lock. A store made by version 1 gets its figures
-- counted once, in the same transaction that creates the table (the whole
-- script runs in one).
CREATE TABLE IF NOT EXISTS source_figures (
  source_id TEXT PRIMARY KEY,          -- messages.source_id the figures are for
  n_in      INTEGER NOT NULL DEFAULT 0,  -- messages with direction 'in'
  n_out     INTEGER NOT NULL DEFAULT 0,  -- messages with direction 'out'
  first_ts  TEXT,                      -- smallest non-empty ts, as text; NULL when none
  last_ts   TEXT,                      -- largest non-empty ts, as text; NULL when none
  threads   INTEGER NOT NULL DEFAULT 0   -- distinct non-NULL thread_key values
);

CREATE TRIGGER IF NOT EXISTS messages_figures_ai AFTER INSERT ON messages BEGIN
  INSERT OR IGNORE INTO source_figures(source_id) VALUES (new.source_id);
  UPDATE source_figures SET
    n_in = n_in + (new.direction = 'in'),
    n_out = n_out + (new.direction = 'out'),
    first_ts = CASE WHEN new.ts <> '' AND (first_ts IS NULL OR new.ts < first_ts) THEN new.ts ELSE first_ts END,
    last_ts = CASE WHEN new.ts <> '' AND (last_ts IS NULL OR new.ts > last_ts) THEN new.ts ELSE last_ts END,
    threads = threads + (new.thread_key IS NOT NULL AND (
      SELECT 1 FROM messages m WHERE m.thread_key = new.thread_key AND +m.source_id = new.source_id
        AND m.rowid <> new.rowid ORDER BY m.rowid DESC LIMIT 1) IS NULL)
  WHERE source_id = new.source_id;
END;

CREATE TRIGGER IF NOT EXISTS messages_figures_ad AFTER DELETE ON messages BEGIN
  UPDATE source_figures SET
    n_in = n_in - (old.direction = 'in'),
    n_out = n_out - (old.direction = 'out'),
    first_ts = CASE WHEN old.ts = first_ts THEN
      (SELECT MIN(NULLIF(ts, '')) FROM messages WHERE source_id = old.source_id) ELSE first_ts END,
    last_ts = CASE WHEN old.ts = last_ts THEN
      (SELECT MAX(NULLIF(ts, '')) FROM messages WHERE source_id = old.source_id) ELSE last_ts END,
    threads = threads - (old.thread_key IS NOT NULL AND (
      SELECT 1 FROM messages m WHERE m.thread_key = old.thread_key AND +m.source_id = old.source_id
        AND m.rowid <> old.rowid ORDER BY m.rowid DESC LIMIT 1) IS NULL)
  WHERE source_id = old.source_id;
END;

-- A thread is new to its source when no other row of that source has its
-- key; the newest rows of a key are looked at first, as those of the
-- source being collected are likely among them.

-- The collector never updates a message; another tool that does leaves the
-- figures exact all the same: the old row leaves them, the new one enters.
CREATE TRIGGER IF NOT EXISTS messages_figures_au AFTER UPDATE OF source_id, direction, ts, thread_key
ON messages BEGIN
  UPDATE source_figures SET
    n_in = n_in - (old.direction = 'in'),
    n_out = n_out - (old.direction = 'out'),
    first_ts = CASE WHEN old.ts = first_ts THEN
      (SELECT MIN(NULLIF(ts, '')) FROM messages WHERE source_id = old.source_id) ELSE first_ts END,
    last_ts = CASE WHEN old.ts = last_ts THEN
      (SELECT MAX(NULLIF(ts, '')) FROM messages WHERE source_id = old.source_id) ELSE last_ts END,
    threads = threads - (old.thread_key IS NOT NULL AND (
      SELECT 1 FROM messages m WHERE m.thread_key = old.thread_key AND +m.source_id = old.source_id
        AND m.rowid <> old.rowid AND m.rowid <> new.rowid ORDER BY m.rowid DESC LIMIT 1) IS NULL)
  WHERE source_id = old.source_id;
  INSERT OR IGNORE INTO source_figures(source_id) VALUES (new.source_id);
  UPDATE source_figures SET
    n_in = n_in + (new.direction = 'in'),
    n_out = n_out + (new.direction = 'out'),
    first_ts = CASE WHEN new.ts <> '' AND (first_ts IS NULL OR new.ts < first_ts) THEN new.ts ELSE first_ts END,
    last_ts = CASE WHEN new.ts <> '' AND (last_ts IS NULL OR new.ts > last_ts) THEN new.ts ELSE last_ts END,
    threads = threads + (new.thread_key IS NOT NULL AND (
      SELECT 1 FROM messages m WHERE m.thread_key = new.thread_key AND +m.source_id = new.source_id
        AND m.rowid <> new.rowid AND m.rowid <> old.rowid ORDER BY m.rowid DESC LIMIT 1) IS NULL)
  WHERE source_id = new.source_id;
END;

-- Counted from the messages when the table is new: empty while messages
-- are not (from here on every message row has its figures).
INSERT INTO source_figures(source_id, n_in, n_out, first_ts, last_ts, threads)
SELECT source_id, SUM(direction = 'in'), SUM(direction = 'out'), MIN(NULLIF(ts, '')), MAX(NULLIF(ts, '')),
       COUNT(DISTINCT thread_key)
FROM messages WHERE NOT EXISTS (SELECT 1 FROM source_figures)
GROUP BY source_id;


-- Version 2: what was collected from each mail store on disk, so that a
-- later run opens only stores that changed and reads a grown folder file
-- from where the last run ended. The extension never reads it.
CREATE TABLE IF NOT EXISTS store_marks (
  source_id   TEXT NOT NULL,     -- the source the store was collected into
  path        BLOB NOT NULL,     -- the store's path as the file system gives it
  device      INTEGER NOT NULL,  -- the file's device and inode number
  inode       INTEGER NOT NULL,
  size        INTEGER NOT NULL,  -- its size in bytes when it was collected
  mtime_ns    INTEGER NOT NULL,  -- its modification time, nanoseconds since 1970
  end_offset  INTEGER,           -- an mbox file: where its last collected message ended
  prefix_hash TEXT,              -- an mbox file: SHA-256 of the bytes before end_offset
  marked_at   TEXT NOT NULL,     -- when the mark was written
  PRIMARY KEY (source_id, path)
);

-- The change time of each marked file or folder, nanoseconds since 1970:
-- a file copied over another keeping its size and modification time
-- (cp -p) still gets a new one. A mark without a row here (written by an
-- older build) is not trusted, so its store is read again.
CREATE TABLE IF NOT EXISTS store_mark_ctimes (
  source_id TEXT NOT NULL,
  path      BLOB NOT NULL,
  ctime_ns  INTEGER NOT NULL,
  PRIMARY KEY (source_id, path)
);

-- Version 2: which process is writing each run still open, so that a run
-- whose collector died (killed, a power cut) can be told from one still
-- going, and closed as failed by the next collector. A run's row here
-- goes away when the run is finished.
CREATE TABLE IF NOT EXISTS collect_run_owners (
  run_id  INTEGER PRIMARY KEY,  -- the run in collect_runs
  pid     INTEGER NOT NULL,     -- process id of the collector writing it
  boot_id TEXT NOT NULL         -- the machine's boot the process lives in
);

INSERT OR REPLACE INTO schema_meta(key, value) VALUES ('schema_version', '2');
