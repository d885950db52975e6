// Per-session message history: the finished messages by sequence number, the compaction
// markers by time, the message being built, the highest sequence number seen and the one
// the agent reported, a gap flag, the history mark {msgSeq, stable, rev} of the last
// authoritative reply, and the latest reply's notice (why the agent gave the history it last
// read rather than the CLI's own, or null). A state is never changed once made: mergeReply gives the state after
// one reply of the messages endpoint, so a view tells a changed history by identity. The
// HistoryCache keeps each session's latest state, shares concurrent refreshes and saves to
// the database.
export const CACHE_LIMIT = 2000;
export const REFRESH_LIMIT = 200;
export const OLDER_LIMIT = 500;
export const GAP_RETRIES = 3;

export function emptyHistory() {
  return { messages: new Map(), markers: new Map(), building: null, seen: 0, reported: 0, gap: false, mark: null, notice: null };
}

export function isAuthoritative(reply) {
  return typeof reply.rev === 'string' && reply.rev !== '' && typeof reply.stable === 'number' && reply.complete !== false;
}

// mergeReply gives the state after one reply, the one given left as it was: {state,
// changed, refresh}. state is the very one given when the reply changes none of it; changed
// when the cache must be saved; refresh when an older-messages page came under another
// numbering (nothing was merged, a refresh is due instead). The message and marker maps are
// copied only when the reply changes them.
export function mergeReply(state, reply, { older = false } = {}) {
  const none = { state, changed: false, refresh: false };
  if (!reply || typeof reply !== 'object') return none;
  const msgs = Array.isArray(reply.messages) ? reply.messages.filter(validMessage) : [];
  const markers = Array.isArray(reply.markers) ? reply.markers.filter((m) => m && typeof m === 'object') : [];
  const auth = isAuthoritative(reply);
  if (older && state.mark && typeof reply.rev === 'string' && reply.rev !== '' && reply.rev !== state.mark.rev) {
    return { ...none, refresh: true };
  }
  const next = { ...state };
  const own = (k) => { if (next[k] === state[k]) next[k] = new Map(state[k]); return next[k]; };
  let changed = false;
  const reset = reply.reset === true || (auth && !!state.mark && reply.rev !== state.mark.rev);
  if (reset) {
    next.messages = new Map();
    next.markers = new Map();
    next.seen = 0;
    changed = true;
  } else if (auth && !older && num(reply.from) > 0 && state.mark) {
    const from = num(reply.from);
    for (const seq of state.messages.keys()) if (seq > from) own('messages').delete(seq);
    for (const [ts, m] of state.markers) if (num(m.afterMsgSeq) >= from) own('markers').delete(ts);
  }
  if (msgs.length) {
    const uuids = new Map();
    const userTexts = new Map();
    for (const m of msgs) {
      if (m.cliUuid) uuids.set(m.cliUuid, m.msgSeq);
      if (m.role === 'user') userTexts.set(textOf(m), m.msgSeq);
    }
    const messages = own('messages');
    for (const [seq, m] of [...messages]) {
      const u = m.cliUuid ? uuids.get(m.cliUuid) : undefined;
      if (u !== undefined && u !== seq) { messages.delete(seq); continue; }
      if (!m.cliUuid && m.role === 'user') {
        const t = userTexts.get(textOf(m));
        if (t !== undefined && t !== seq) messages.delete(seq);
      }
    }
    for (const m of msgs) messages.set(m.msgSeq, m);
    changed = true;
  }
  for (const m of markers) {
    own('markers').set(num(m.ts), m);
    changed = true;
  }
  if (reset || (auth && !older)) next.seen = num(reply.msgSeq);
  if (msgs.length) next.seen = Math.max(next.seen, num(reply.to));
  if (typeof reply.msgSeq === 'number') next.reported = reply.msgSeq;
  if ('building' in reply) next.building = reply.building && typeof reply.building === 'object' ? reply.building : null;
  if (auth) {
    const mark = { msgSeq: num(reply.msgSeq), stable: reply.stable, rev: reply.rev };
    if (!state.mark || state.mark.msgSeq !== mark.msgSeq || state.mark.stable !== mark.stable || state.mark.rev !== mark.rev) {
      next.mark = mark;
      changed = true;
    }
  }
  // The notice tells how the agent reads the CLI now: each reply, older pages too, says it
  // afresh, and a reply without one says the CLI answered.
  next.notice = typeof reply.notice === 'string' && reply.notice !== '' ? reply.notice : null;
  if (reply.complete === false) next.gap = true;
  else if (auth && !older) next.gap = false;
  const same = Object.keys(next).every((k) => next[k] === state[k]);
  return { state: same ? state : next, changed, refresh: false };
}

export function refreshQuery(state) {
  return state.mark ? { from: state.mark.stable, rev: state.mark.rev, limit: REFRESH_LIMIT } : { from: 0, limit: REFRESH_LIMIT };
}

export function olderQuery(state) {
  const seqs = [...state.messages.keys()];
  return seqs.length ? { before: Math.min(...seqs), limit: OLDER_LIMIT } : { limit: OLDER_LIMIT };
}

// sortedMessages gives the finished messages in sequence order.
export function sortedMessages(state) {
  return [...state.messages.values()].sort((a, b) => a.msgSeq - b.msgSeq);
}

export function sortedMarkers(state) {
  return [...state.markers.values()].sort((a, b) => num(a.ts) - num(b.ts));
}

// snapshot is the saved form: the last CACHE_LIMIT messages, the markers from the first
// kept message on, and the mark; not the notice, which the next reply gives afresh.
export function snapshot(sessionId, state) {
  const all = sortedMessages(state);
  const kept = all.slice(Math.max(0, all.length - CACHE_LIMIT));
  const first = kept.length ? kept[0].msgSeq : 0;
  const markers = sortedMarkers(state).filter((m) => num(m.afterMsgSeq) >= first - 1);
  return { sessionId, messages: kept, markers, mark: state.mark, seen: state.seen };
}

export function restore(saved) {
  const s = emptyHistory();
  if (!saved || typeof saved !== 'object') return s;
  for (const m of Array.isArray(saved.messages) ? saved.messages : []) if (validMessage(m)) s.messages.set(m.msgSeq, m);
  for (const m of Array.isArray(saved.markers) ? saved.markers : []) if (m && typeof m === 'object') s.markers.set(num(m.ts), m);
  const mark = saved.mark;
  if (mark && typeof mark.rev === 'string' && typeof mark.stable === 'number') s.mark = { msgSeq: num(mark.msgSeq), stable: mark.stable, rev: mark.rev };
  const seqs = [...s.messages.keys()];
  s.seen = Math.max(num(saved.seen), seqs.length ? Math.max(...seqs) : 0);
  return s;
}

function validMessage(m) {
  return m && typeof m === 'object' && Number.isInteger(m.msgSeq) && m.msgSeq > 0;
}

function num(v) { return typeof v === 'number' && Number.isFinite(v) ? v : 0; }

export function textOf(m) {
  if (!Array.isArray(m.content)) return '';
  return m.content.filter((b) => b && b.type === 'text').map((b) => b.text || '').join('\n');
}

// HistoryCache holds the per-session states. fetchPage(sessionId, query) resolves with an
// api reply; store is the "history-v2" object store ({get, put}).
export class HistoryCache {
  constructor({ fetchPage, store, log = () => {}, onChange = () => {} }) {
    this.fetchPage = fetchPage;
    this.store = store;
    this.log = log;
    this.onChange = onChange;
    this.states = new Map();
    this.inflight = new Map();
    this.restoring = new Map();
  }

  state(sessionId) {
    if (!this.states.has(sessionId)) this.states.set(sessionId, emptyHistory());
    return this.states.get(sessionId);
  }

  // restoreCached loads the saved history once per session (later calls are no-ops).
  restoreCached(sessionId) {
    if (this.restoring.has(sessionId)) return this.restoring.get(sessionId);
    const p = (async () => {
      let saved = null;
      try { saved = await this.store.get(sessionId); } catch (e) { this.log(`history load: ${e.message || e}`); }
      // A state made meanwhile (the page drawing the session) that holds nothing yet gives
      // way to the saved one.
      const cur = this.states.get(sessionId);
      if (saved && (!cur || (!cur.mark && cur.messages.size === 0))) {
        this.states.set(sessionId, restore(saved));
        this.onChange(sessionId);
      }
    })();
    this.restoring.set(sessionId, p);
    return p;
  }

  // refresh asks for what changed since the cached mark. Calls while a refresh runs share
  // it, and it asks once more when it ends, so a caller that learnt of a change (a finished
  // turn) never settles for a reply that was cut before that change.
  refresh(sessionId) {
    if (this.inflight.has(sessionId)) {
      this.inflight.get(sessionId).again = true;
      return this.inflight.get(sessionId).promise;
    }
    const entry = { again: false, promise: null };
    entry.promise = (async () => {
      try {
        await this.restoreCached(sessionId);
        let ok;
        do {
          entry.again = false;
          ok = await this.apply(sessionId, refreshQuery(this.state(sessionId)), false);
          for (let i = 0; ok && this.state(sessionId).gap && i < GAP_RETRIES; i++) ok = await this.apply(sessionId, { from: this.state(sessionId).seen }, false);
        } while (entry.again);
        return ok;
      } finally {
        this.inflight.delete(sessionId);
      }
    })();
    this.inflight.set(sessionId, entry);
    return entry.promise;
  }

  async loadOlder(sessionId) {
    const res = await this.fetchPage(sessionId, olderQuery(this.state(sessionId)));
    if (!res.ok || !res.data) return { ok: false, hasMore: false };
    const r = this.merge(sessionId, res.data, true);
    if (r.refresh) { await this.refresh(sessionId); return { ok: true, hasMore: true }; }
    if (r.changed) { await this.save(sessionId); this.onChange(sessionId); }
    return { ok: true, hasMore: !!res.data.hasMore };
  }

  async apply(sessionId, query, older) {
    const res = await this.fetchPage(sessionId, query);
    if (!res.ok || !res.data || typeof res.data !== 'object') return false;
    const r = this.merge(sessionId, res.data, older);
    if (r.changed) await this.save(sessionId);
    this.onChange(sessionId);
    return true;
  }

  merge(sessionId, reply, older) {
    const r = mergeReply(this.state(sessionId), reply, { older });
    this.states.set(sessionId, r.state);
    return r;
  }

  async save(sessionId) {
    try {
      await this.store.put(snapshot(sessionId, this.state(sessionId)));
    } catch (e) {
      this.log(`history save: ${e.message || e}`);
    }
  }

  forget(sessionId) {
    this.states.delete(sessionId);
    this.restoring.delete(sessionId);
    return this.store.delete ? this.store.delete(sessionId).catch(() => {}) : undefined;
  }
}
