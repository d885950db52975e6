// What the page keeps in the browser: the IndexedDB database "vantle" (version 4) with
// its stores, and the "vantle:" local-storage keys. openDatabase never rejects: without
// IndexedDB (private windows, blocked storage) the stores live in memory for the visit.
export const DB_NAME = 'vantle';
export const DB_VERSION = 4;
export const CACHE_VERSION = '2';

export const STORES = {
  messages: { autoIncrement: true, index: 'bySession' },
  outbox: { keyPath: 'id', index: 'bySession' },
  'history-v2': { keyPath: 'sessionId' },
  drafts: { keyPath: 'sessionId' },
  'draft-files': { keyPath: 'id' },
};

export const KEYS = {
  activeSession: 'vantle:activeSession',
  sessionList: 'vantle:sessions:list',
  turnSeen: 'vantle:sessions:turnSeen',
  stats: (id) => `vantle:sessions:${id}:stats`,
  history: (id) => `vantle:sessions:${id}:history`,
  seen: (id) => `vantle:seen:${id}`,
  draft: (id) => `vantle:draft:${id}`,
  agentSeen: 'vantle:agentSeen',
  agentInfo: 'vantle:agentInfo',
  accountId: 'vantle:accountId',
  cacheVersion: 'vantle:cacheVersion',
  newSessionBackend: 'vantle:newSessionBackend',
  sessionListMode: 'vantle:sessionListMode',
  sidebar: 'vantle:sidebar',
  theme: 'vantle:theme',
  fontsize: 'vantle:fontsize',
  docFontsize: 'vantle:doc-fontsize',
  monoFont: 'vantle:mono-font',
  sound: 'vantle:sound',
  push: 'vantle:push',
  uiLanguage: 'vantle:ui-language',
  transcribeLanguage: 'vantle:transcribe-language',
  openaiKey: 'vantle:openai-key',
  whisperPrompt: 'vantle:whisper-prompt',
  fileLineNumbers: 'vantle:file-line-numbers',
  imageGrid: 'vantle:image-grid',
};

// The keys that hold caches (cleared with the account or a cache-format change); settings stay.
const CACHE_PREFIXES = ['vantle:sessions:', 'vantle:seen:', 'vantle:activeSession', 'vantle:agentSeen', 'vantle:agentInfo'];

export function isQuotaError(e) {
  return !!e && (e.name === 'QuotaExceededError' || e.code === 22 || e.name === 'NS_ERROR_DOM_QUOTA_REACHED');
}

// Prefs wraps localStorage; reads and writes never throw.
export class Prefs {
  constructor(ls) { this.ls = ls; }
  get(key, fallback = null) {
    try { const v = this.ls?.getItem(key); return v === null || v === undefined ? fallback : v; } catch { return fallback; }
  }
  set(key, value) {
    try { this.ls?.setItem(key, String(value)); return true; } catch { return false; }
  }
  remove(key) { try { this.ls?.removeItem(key); } catch { /* storage blocked */ } }
  getJSON(key, fallback = null) {
    const v = this.get(key);
    if (v === null) return fallback;
    try { return JSON.parse(v); } catch { return fallback; }
  }
  setJSON(key, value) { return this.set(key, JSON.stringify(value)); }

  // clearCaches removes the cached lists, stats and marks and the stored account.
  clearCaches() {
    const keys = [];
    try { for (let i = 0; i < this.ls.length; i++) keys.push(this.ls.key(i)); } catch { return; }
    for (const k of keys) {
      if (k && (CACHE_PREFIXES.some((p) => k.startsWith(p)) || k === KEYS.accountId)) this.remove(k);
    }
  }
}

function req(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

// IdbStore is one object store with promise-returning get, getAll, put, delete, clear.
class IdbStore {
  constructor(db, name) { this.db = db; this.name = name; }
  run(mode, fn) {
    return new Promise((resolve, reject) => {
      let tx;
      try { tx = this.db.transaction(this.name, mode); } catch (e) { reject(e); return; }
      const r = fn(tx.objectStore(this.name));
      let result;
      if (r) r.onsuccess = () => { result = r.result; };
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error || r?.error);
      tx.onabort = () => reject(tx.error || new Error('transaction aborted'));
    });
  }
  get(key) { return this.run('readonly', (s) => s.get(key)); }
  getAll() { return this.run('readonly', (s) => s.getAll()); }
  put(value) { return this.run('readwrite', (s) => s.put(value)); }
  delete(key) { return this.run('readwrite', (s) => s.delete(key)); }
  clear() { return this.run('readwrite', (s) => s.clear()); }
  bySession(sessionId) { return this.run('readonly', (s) => s.index('bySession').getAll(sessionId)); }
}

// MemoryStore has the same operations over a Map; used when IndexedDB is missing, and by tests.
export class MemoryStore {
  constructor(keyPath = 'id') { this.keyPath = keyPath; this.map = new Map(); this.failPut = null; }
  async get(key) { return clone(this.map.get(key)); }
  async getAll() { return [...this.map.values()].map(clone); }
  async put(v) {
    if (this.failPut) throw this.failPut;
    this.map.set(v[this.keyPath], clone(v));
  }
  async delete(key) { this.map.delete(key); }
  async clear() { this.map.clear(); }
  async bySession(id) { return [...this.map.values()].filter((v) => v.sessionId === id).map(clone); }
}

function clone(v) { return v === undefined ? undefined : structuredClone(v); }

export function upgrade(db) {
  for (const [name, def] of Object.entries(STORES)) {
    if (db.objectStoreNames.contains(name)) continue;
    const s = db.createObjectStore(name, def.keyPath ? { keyPath: def.keyPath } : { autoIncrement: true });
    if (def.index) s.createIndex(def.index, 'sessionId', { unique: false });
  }
}

// openDatabase gives {stores: {name: store}, persistent}; it falls back to memory.
export async function openDatabase(idb, log = () => {}) {
  const memory = () => ({
    persistent: false,
    stores: Object.fromEntries(Object.entries(STORES).map(([n, d]) => [n, new MemoryStore(d.keyPath || 'id')])),
  });
  if (!idb) return memory();
  try {
    const open = idb.open(DB_NAME, DB_VERSION);
    open.onupgradeneeded = () => upgrade(open.result);
    const db = await new Promise((resolve, reject) => {
      open.onsuccess = () => resolve(open.result);
      open.onerror = () => reject(open.error);
      open.onblocked = () => reject(new Error('database blocked by another tab'));
    });
    db.onversionchange = () => db.close();
    return { persistent: true, db, stores: Object.fromEntries(Object.keys(STORES).map((n) => [n, new IdbStore(db, n)])) };
  } catch (e) {
    log(`database: ${e.message || e}; keeping data in memory`);
    return memory();
  }
}

// checkCacheVersion clears the caches and the stored account when they were written by
// another cache format; it gives true when it cleared.
export async function checkCacheVersion(prefs, stores) {
  if (prefs.get(KEYS.cacheVersion) === CACHE_VERSION) return false;
  prefs.clearCaches();
  prefs.remove(KEYS.accountId);
  for (const name of ['messages', 'history-v2']) {
    try { await stores[name].clear(); } catch { /* nothing to clear */ }
  }
  prefs.set(KEYS.cacheVersion, CACHE_VERSION);
  return true;
}

// checkAccount (hosted): a different account than the stored one clears the caches; the
// caller reloads the page when it gives true.
export async function checkAccount(prefs, stores, account) {
  if (!account) return false;
  const stored = prefs.get(KEYS.accountId);
  if (stored === account) return false;
  prefs.set(KEYS.accountId, account);
  if (stored === null) return false;
  prefs.clearCaches();
  prefs.set(KEYS.accountId, account);
  for (const name of ['messages', 'history-v2', 'outbox', 'drafts', 'draft-files']) {
    try { await stores[name].clear(); } catch { /* nothing to clear */ }
  }
  return true;
}
