// Reads an orvel.db the way the extension does: with SQLite's official
// WebAssembly build, from the file's bytes alone (no -wal or -shm file).
//
//   node read_store.mjs STORE QUERY...
//
// Prints one JSON line: the store's header mode and, for each QUERY (an
// SQL text), its rows as arrays.
import { readFileSync } from 'node:fs';
import sqlite3InitModule from '@sqlite.org/sqlite-wasm';

const [path, ...queries] = process.argv.slice(2);
const bytes = new Uint8Array(readFileSync(path));
const sqlite3 = await sqlite3InitModule({ print: () => {}, printErr: console.error });
const { capi, wasm, oo1 } = sqlite3;

const db = new oo1.DB();
const p = wasm.allocFromTypedArray(bytes);
const rc = capi.sqlite3_deserialize(db.pointer, 'main', p, bytes.length, bytes.length,
  capi.SQLITE_DESERIALIZE_FREEONCLOSE | capi.SQLITE_DESERIALIZE_READONLY);
if (rc !== 0) {
  console.error(`deserialize: ${capi.sqlite3_js_rc_str(rc)}`);
  process.exit(1);
}
const out = {
  version: sqlite3.version.libVersion,
  // 1 for a rollback-journal file, 2 for one that needs its write-ahead log.
  write_version: bytes[18],
  results: [],
};
try {
  for (const sql of queries) {
    out.results.push(db.exec({ sql, rowMode: 'array', returnValue: 'resultRows' }));
  }
} catch (e) {
  console.error(String(e.message || e));
  process.exit(1);
}
db.close();
console.log(JSON.stringify(out));
