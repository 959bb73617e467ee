// Opens stores with SQLite's WebAssembly build, as the desktop extension
// reads them, and makes the extension's reads: integrity, a full-text search
// over subject and body (newest 20), one thread by thread_key, the summary
// per source. A check by hand, not part of the test run:
//
//   mkdir /tmp/wasm && cd /tmp/wasm && npm install @sqlite.org/sqlite-wasm
//   node /path/to/tools/wasm-read-check.mjs orvel.db [more.db ...]
//
// (run from the folder that holds node_modules). The 3.41 package expects a
// browser; the two globals below are all it needs under Node.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const jswasm = pathToFileURL(process.cwd() + '/node_modules/@sqlite.org/sqlite-wasm/sqlite-wasm/jswasm/');
globalThis.self = globalThis;
globalThis.location = new URL('sqlite3.mjs', jswasm);
const { default: sqlite3InitModule } = await import(new URL('sqlite3-bundler-friendly.mjs', jswasm));
const wasmBinary = readFileSync(new URL('sqlite3.wasm', jswasm));
const sqlite3 = await sqlite3InitModule({ print: console.log, printErr: console.error, wasmBinary });
console.log('sqlite wasm', sqlite3.version.libVersion);

for (const file of process.argv.slice(2)) {
  const bytes = new Uint8Array(readFileSync(file));
  const db = new sqlite3.oo1.DB();
  const p = sqlite3.wasm.allocFromTypedArray(bytes);
  const rc = sqlite3.capi.sqlite3_deserialize(db.pointer, 'main', p, bytes.length, bytes.length,
    sqlite3.capi.SQLITE_DESERIALIZE_FREEONCLOSE | sqlite3.capi.SQLITE_DESERIALIZE_READONLY);
  if (rc) throw new Error(`${file}: deserialize failed (${rc})`);
  const one = (sql, bind) => db.selectValue(sql, bind);
  const integrity = one('PRAGMA integrity_check');
  console.log(file, 'page_size', one('PRAGMA page_size'), 'integrity', integrity,
    'messages', one('SELECT COUNT(*) FROM messages'), 'fts', one('SELECT COUNT(*) FROM messages_fts'));
  const subject = one("SELECT subject FROM messages WHERE subject <> '' LIMIT 1 " +
    "OFFSET (SELECT COUNT(*) / 2 FROM messages WHERE subject <> '')") ?? '';
  const word = subject.split(/[^A-Za-z]+/).find((w) => w.length >= 4) ?? 'message';
  const hits = db.selectArrays(`SELECT m.id, m.subject, m.ts FROM messages_fts
      JOIN messages m ON m.rowid = messages_fts.rowid
      WHERE messages_fts MATCH ? ORDER BY m.ts DESC LIMIT 20`, [`{subject body_text} : "${word}"`]);
  const key = one('SELECT thread_key FROM messages LIMIT 1 OFFSET (SELECT COUNT(*) / 3 FROM messages)');
  const thread = db.selectArrays('SELECT id, ts, subject FROM messages WHERE thread_key = ? ORDER BY ts', [key]);
  const summary = db.selectArrays(`SELECT s.source_id, COUNT(m.id), COUNT(DISTINCT m.thread_key)
      FROM sources s LEFT JOIN messages m ON m.source_id = s.source_id GROUP BY s.source_id`);
  console.log(`  search ${JSON.stringify(word)}: ${hits.length} hits; thread: ${thread.length} messages;` +
    ` summary: ${JSON.stringify(summary)}`);
  db.close();
  if (integrity !== 'ok' || hits.length === 0) process.exitCode = 1;
}
