import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { openDatabase, checkCacheVersion, checkAccount, Prefs, KEYS, DB_VERSION } from './storage.js';

// fake-indexeddb comes from the project's npm folder (VANTLE_NPM_MODULES), installed by
// scripts/install-deps.
const modules = process.env.VANTLE_NPM_MODULES || path.resolve(import.meta.dirname, '../../../.tools/npm/node_modules');
const require = createRequire(path.join(modules, 'noop.js'));
const { IDBFactory } = require('fake-indexeddb');

class FakeLocalStorage {
  constructor() { this.m = new Map(); }
  get length() { return this.m.size; }
  key(i) { return [...this.m.keys()][i] ?? null; }
  getItem(k) { return this.m.has(k) ? this.m.get(k) : null; }
  setItem(k, v) { this.m.set(k, String(v)); }
  removeItem(k) { this.m.delete(k); }
}

test('the database "vantle" version 4 has its stores and the bySession indexes', async () => {
  const idb = new IDBFactory();
  const { stores, persistent, db } = await openDatabase(idb);
  assert.equal(persistent, true);
  assert.equal(db.version, DB_VERSION);
  assert.deepEqual([...db.objectStoreNames].sort(), ['draft-files', 'drafts', 'history-v2', 'messages', 'outbox']);
  await stores.outbox.put({ id: 'a', sessionId: 's1', text: 'x' });
  await stores.outbox.put({ id: 'b', sessionId: 's2', text: 'y' });
  assert.deepEqual((await stores.outbox.bySession('s1')).map((r) => r.id), ['a']);
  await stores['history-v2'].put({ sessionId: 's1', messages: [] });
  assert.deepEqual(await stores['history-v2'].get('s1'), { sessionId: 's1', messages: [] });
  await stores.outbox.delete('a');
  assert.deepEqual((await stores.outbox.getAll()).map((r) => r.id), ['b']);
  db.close();
  // Reopened, the data is still there.
  const again = await openDatabase(idb);
  assert.deepEqual((await again.stores.outbox.getAll()).map((r) => r.id), ['b']);
  again.db.close();
});

test('without IndexedDB the stores live in memory', async () => {
  const { stores, persistent } = await openDatabase(null);
  assert.equal(persistent, false);
  await stores.drafts.put({ sessionId: 's', text: 'draft' });
  assert.equal((await stores.drafts.get('s')).text, 'draft');
});

test('a cache version other than "2" clears the caches and the account, and keeps settings', async () => {
  const ls = new FakeLocalStorage();
  const prefs = new Prefs(ls);
  const { stores, db } = await openDatabase(new IDBFactory());
  ls.setItem(KEYS.cacheVersion, '1');
  ls.setItem(KEYS.sessionList, '[]');
  ls.setItem(KEYS.stats('s'), '{}');
  ls.setItem(KEYS.accountId, 'me');
  ls.setItem(KEYS.theme, 'dark');
  await stores['history-v2'].put({ sessionId: 's' });
  await stores.outbox.put({ id: 'keep', sessionId: 's' });
  assert.equal(await checkCacheVersion(prefs, stores), true);
  assert.deepEqual([...ls.m.keys()].sort(), [KEYS.cacheVersion, KEYS.theme].sort());
  assert.equal(ls.getItem(KEYS.cacheVersion), '2');
  assert.deepEqual(await stores['history-v2'].getAll(), []);
  assert.equal((await stores.outbox.getAll()).length, 1, 'unsent messages are never dropped by a format change');
  assert.equal(await checkCacheVersion(prefs, stores), false);
  db.close();
});

test('hosted: another account clears the caches and asks for a reload', async () => {
  const ls = new FakeLocalStorage();
  const prefs = new Prefs(ls);
  const { stores } = await openDatabase(null);
  assert.equal(await checkAccount(prefs, stores, 'alice'), false);
  ls.setItem(KEYS.sessionList, '[1]');
  assert.equal(await checkAccount(prefs, stores, 'alice'), false);
  assert.equal(await checkAccount(prefs, stores, 'bob'), true);
  assert.equal(ls.getItem(KEYS.sessionList), null);
  assert.equal(ls.getItem(KEYS.accountId), 'bob');
});

test('a full or blocked local storage does not throw', () => {
  const prefs = new Prefs({ getItem() { throw new Error('blocked'); }, setItem() { throw Object.assign(new Error('full'), { name: 'QuotaExceededError' }); }, removeItem() {} });
  assert.equal(prefs.get('x', 'd'), 'd');
  assert.equal(prefs.set('x', 'v'), false);
});
