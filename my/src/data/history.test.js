import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emptyHistory, mergeReply, refreshQuery, olderQuery, snapshot, restore, sortedMessages, HistoryCache, CACHE_LIMIT } from './history.js';
import { MemoryStore } from './storage.js';

const msg = (msgSeq, extra = {}) => ({ msgSeq, role: extra.role || 'assistant', status: 'complete', ts: msgSeq * 1000, content: [{ type: 'text', text: extra.text ?? `m${msgSeq}` }], ...extra });
const page = (seqs, extra = {}) => {
  const messages = seqs.map((s) => (typeof s === 'number' ? msg(s) : s));
  return { messages, from: 0, to: messages.length ? messages[messages.length - 1].msgSeq : 0, msgSeq: 0, complete: true, processing: false, building: null, hasMore: false, stable: 0, ...extra };
};
const seqs = (st) => sortedMessages(st).map((m) => m.msgSeq);

function cached(n, mark) {
  return mergeReply(emptyHistory(), page(Array.from({ length: n }, (_, i) => i + 1), { msgSeq: n, stable: n, rev: 'r1', ...mark })).state;
}

test('merge rules', async (t) => {
  const cases = [
    {
      name: 'same rev from the mark replaces what lies above "from"',
      start: () => cached(5, { stable: 3 }),
      reply: page([4, msg(5, { text: 'new5' }), 6], { from: 3, msgSeq: 6, stable: 5, rev: 'r1' }),
      seqs: [1, 2, 3, 4, 5, 6], mark: { msgSeq: 6, stable: 5, rev: 'r1' }, seen: 6,
      check: (st) => assert.equal(st.messages.get(5).content[0].text, 'new5'),
    },
    {
      name: 'a shorter authoritative page drops cached messages above "from"',
      start: () => cached(6, { stable: 3 }),
      reply: page([4], { from: 3, msgSeq: 4, stable: 4, rev: 'r1' }),
      seqs: [1, 2, 3, 4], mark: { msgSeq: 4, stable: 4, rev: 'r1' }, seen: 4,
    },
    {
      name: 'another rev resets the cache',
      start: () => cached(5),
      reply: page([9, 10], { from: 0, msgSeq: 10, stable: 10, rev: 'r2' }),
      seqs: [9, 10], mark: { msgSeq: 10, stable: 10, rev: 'r2' }, seen: 10,
    },
    {
      name: 'reset true resets even under the same rev',
      start: () => cached(5),
      reply: page([7, 8], { reset: true, msgSeq: 8, stable: 8, rev: 'r1' }),
      seqs: [7, 8], mark: { msgSeq: 8, stable: 8, rev: 'r1' }, seen: 8,
    },
    {
      name: 'a page with a gap sets the gap flag and keeps the old mark',
      start: () => cached(3),
      reply: page([4, 5], { from: 3, msgSeq: 9, stable: 5, rev: 'r1', complete: false }),
      seqs: [1, 2, 3, 4, 5], mark: { msgSeq: 3, stable: 3, rev: 'r1' }, seen: 5, gap: true,
    },
    {
      name: 'a reply without rev merges without a mark and raises seen to "to"',
      start: () => emptyHistory(),
      reply: page([1, 2], { msgSeq: 2 }),
      seqs: [1, 2], mark: null, seen: 2,
    },
    {
      name: 'a cached message whose CLI UUID comes back under another number is dropped',
      start: () => mergeReply(emptyHistory(), page([msg(1), msg(2, { cliUuid: 'u-a' })], { msgSeq: 2 })).state,
      reply: page([msg(3, { cliUuid: 'u-a' })], { msgSeq: 3 }),
      seqs: [1, 3],
    },
    {
      name: 'a cached user message without UUID whose text comes back under another number is dropped',
      start: () => mergeReply(emptyHistory(), page([msg(1), msg(2, { role: 'user', text: 'hi' })], { msgSeq: 2 })).state,
      reply: page([msg(4, { role: 'user', text: 'hi', cliUuid: 'x' })], { msgSeq: 4 }),
      seqs: [1, 4],
    },
    {
      name: 'messages with unusable numbers and non-object markers are skipped',
      start: () => emptyHistory(),
      reply: { ...page([1]), messages: [msg(1), { msgSeq: 'x' }, null, { msgSeq: -2 }], markers: [null, { ts: 5, afterMsgSeq: 1 }] },
      seqs: [1],
      check: (st) => assert.equal(st.markers.size, 1),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const st = mergeReply(c.start(), c.reply).state;
      assert.deepEqual(seqs(st), c.seqs);
      if ('mark' in c) assert.deepEqual(st.mark, c.mark);
      if ('seen' in c) assert.equal(st.seen, c.seen);
      assert.equal(st.gap, !!c.gap);
      if (c.check) c.check(st);
    });
  }
});

test('a reply leaves the state it was merged into as it was, and one that changes nothing gives that state back', () => {
  const before = cached(3, { stable: 2, markers: [{ afterMsgSeq: 1, ts: 10 }] });
  const frozen = { ...before, messages: new Map(before.messages), markers: new Map(before.markers) };
  const cases = [
    page([msg(3, { text: 'new3' }), 4], { from: 2, msgSeq: 4, stable: 4, rev: 'r1', markers: [{ afterMsgSeq: 3, ts: 20 }] }),
    page([9], { msgSeq: 9, stable: 9, rev: 'r2' }),
    page([], { reset: true, msgSeq: 0, stable: 0, rev: 'r1' }),
  ];
  for (const reply of cases) {
    const r = mergeReply(before, reply);
    assert.notEqual(r.state, before);
    assert.deepEqual(before, frozen);
    assert.deepEqual([...before.messages.keys()], [1, 2, 3]);
  }
  assert.equal(mergeReply(before, { messages: [] }).state, before);
  assert.equal(mergeReply(before, page([], { msgSeq: 3, stable: 2, rev: 'r1' })).state, before);
});

test('markers at or after "from" are replaced by an authoritative page', () => {
  let st = cached(5, { stable: 3, markers: [{ afterMsgSeq: 1, ts: 10 }, { afterMsgSeq: 3, ts: 20 }, { afterMsgSeq: 4, ts: 30 }] });
  st = mergeReply(st, page([4, 5], { from: 3, msgSeq: 5, stable: 5, rev: 'r1', markers: [{ afterMsgSeq: 4, ts: 31 }] })).state;
  assert.deepEqual([...st.markers.keys()].sort(), [10, 31]);
});

test('older pages: merged under the same rev, a refresh is asked under another', () => {
  let st = emptyHistory();
  st = mergeReply(st, page([501, 502], { from: 0, msgSeq: 502, stable: 502, rev: 'r1', hasMore: true })).state;
  assert.deepEqual(olderQuery(st), { before: 501, limit: 500 });
  const r = mergeReply(st, page([499, 500], { msgSeq: 502, stable: 502, rev: 'r1' }), { older: true });
  st = r.state;
  assert.equal(r.refresh, false);
  assert.deepEqual(seqs(st), [499, 500, 501, 502]);
  const other = mergeReply(st, page([1], { msgSeq: 9, stable: 9, rev: 'r9' }), { older: true });
  st = other.state;
  assert.equal(other.refresh, true);
  assert.deepEqual(seqs(st), [499, 500, 501, 502]);
  assert.deepEqual(olderQuery(emptyHistory()), { limit: 500 });
});

test('refresh asks from the cached mark, or from 0 without one', () => {
  assert.deepEqual(refreshQuery(emptyHistory()), { from: 0, limit: 200 });
  assert.deepEqual(refreshQuery(cached(4, { stable: 2 })), { from: 2, rev: 'r1', limit: 200 });
});

test('building replaces the message being built when the reply has the key', () => {
  let st = emptyHistory();
  st = mergeReply(st, page([], { building: msg(3, { status: 'streaming' }) })).state;
  assert.equal(st.building.msgSeq, 3);
  st = mergeReply(st, { messages: [] }).state;
  assert.equal(st.building.msgSeq, 3);
  st = mergeReply(st, page([], { building: null })).state;
  assert.equal(st.building, null);
});

test('the saved form keeps the last 2,000 messages and the markers from the first kept on', () => {
  let st = emptyHistory();
  const n = CACHE_LIMIT + 10;
  st = mergeReply(st, page(Array.from({ length: n }, (_, i) => i + 1), { msgSeq: n, stable: n, rev: 'r', markers: [{ afterMsgSeq: 3, ts: 1 }, { afterMsgSeq: 2000, ts: 2 }] })).state;
  const snap = snapshot('s', st);
  assert.equal(snap.messages.length, CACHE_LIMIT);
  assert.equal(snap.messages[0].msgSeq, 11);
  assert.deepEqual(snap.markers.map((m) => m.ts), [2]);
  const back = restore(JSON.parse(JSON.stringify(snap)));
  assert.deepEqual(back.mark, { msgSeq: n, stable: n, rev: 'r' });
  assert.equal(back.seen, n);
  assert.equal(restore({ messages: 'junk', mark: { rev: 3 } }).mark, null);
});

test('HistoryCache: a refresh asked for while one runs is answered by a request made after it', async () => {
  const calls = [];
  let release;
  const gate = new Promise((r) => { release = r; });
  let n = 2;
  const cache = new HistoryCache({
    store: new MemoryStore('sessionId'),
    fetchPage: async (id, q) => {
      calls.push(q);
      if (calls.length === 1) await gate;
      const seq = n;
      return { ok: true, data: page(Array.from({ length: seq }, (_, i) => i + 1), { msgSeq: seq, stable: seq, rev: 'r' }) };
    },
  });
  const first = cache.refresh('s');
  await new Promise((r) => setImmediate(r));
  n = 3;
  const second = cache.refresh('s');
  const third = cache.refresh('s');
  release();
  await Promise.all([first, second, third]);
  assert.equal(calls.length, 2);
  assert.deepEqual(seqs(cache.state('s')), [1, 2, 3]);
});

test('HistoryCache: a gap is asked again up to 3 times', async () => {
  const calls = [];
  let release;
  const gate = new Promise((r) => { release = r; });
  const cache = new HistoryCache({
    store: new MemoryStore('sessionId'),
    fetchPage: async (id, q) => {
      calls.push(q);
      await gate;
      return { ok: true, data: page([calls.length], { msgSeq: 10, stable: 1, rev: 'r', complete: false }) };
    },
  });
  const a = cache.refresh('s');
  release();
  await a;
  assert.equal(calls.length, 4);
  assert.deepEqual(calls[0], { from: 0, limit: 200 });
  assert.deepEqual(calls.slice(1).map((q) => Object.keys(q)), [['from'], ['from'], ['from']]);
});

test('HistoryCache: the next open starts from the saved cache and its mark', async () => {
  const store = new MemoryStore('sessionId');
  const replies = [page([1, 2, 3], { msgSeq: 3, stable: 2, rev: 'r' }), page([3, 4], { from: 2, msgSeq: 4, stable: 4, rev: 'r' })];
  const calls = [];
  const fetchPage = async (id, q) => { calls.push(q); return { ok: true, data: replies.shift() }; };
  await new HistoryCache({ store, fetchPage }).refresh('s');
  const again = new HistoryCache({ store, fetchPage });
  await again.refresh('s');
  assert.deepEqual(calls[1], { from: 2, rev: 'r', limit: 200 });
  assert.deepEqual(seqs(again.state('s')), [1, 2, 3, 4]);
});

test('HistoryCache: a failed reply changes nothing and a failed save is not fatal', async () => {
  const store = new MemoryStore('sessionId');
  store.failPut = Object.assign(new Error('full'), { name: 'QuotaExceededError' });
  const logs = [];
  const cache = new HistoryCache({ store, log: (l) => logs.push(l), fetchPage: async () => ({ ok: true, data: page([1], { msgSeq: 1, stable: 1, rev: 'r' }) }) });
  assert.equal(await cache.refresh('s'), true);
  assert.deepEqual(seqs(cache.state('s')), [1]);
  assert.match(logs.join(), /history save/);
  const down = new HistoryCache({ store: new MemoryStore('sessionId'), fetchPage: async () => ({ ok: false, status: 0 }) });
  assert.equal(await down.refresh('s'), false);
});

test('HistoryCache: the saved history replaces an empty state made while it loaded', async () => {
  const store = new MemoryStore('sessionId');
  await store.put(snapshot('s', cached(3)));
  const cache = new HistoryCache({ store, fetchPage: async () => ({ ok: false }) });
  cache.state('s');
  await cache.restoreCached('s');
  assert.deepEqual(seqs(cache.state('s')), [1, 2, 3]);
  assert.equal(cache.state('s').mark.rev, 'r1');
});

test('the notice of a history the agent could not read afresh stays while the latest page carries it', () => {
  const why = 'Codex cannot be reached (codex CLI not found): this is the history as last read.';
  const steps = [
    { name: 'a page with a notice', reply: page([1, 2], { msgSeq: 2, stable: 2, rev: 'r', notice: why }), notice: why },
    { name: 'an older page with it', reply: page([], { msgSeq: 2, stable: 2, rev: 'r', notice: why }), older: true, notice: why },
    { name: 'a later page without it', reply: page([3], { from: 2, msgSeq: 3, stable: 3, rev: 'r' }), notice: null },
    { name: 'a page with an empty or odd one', reply: page([], { from: 3, msgSeq: 3, stable: 3, rev: 'r', notice: 7 }), notice: null },
  ];
  let st = emptyHistory();
  for (const s of steps) {
    st = mergeReply(st, s.reply, { older: !!s.older }).state;
    assert.equal(st.notice, s.notice, s.name);
  }
  // It tells how the agent is now, so a saved history comes back without it.
  const shown = mergeReply(emptyHistory(), page([1], { msgSeq: 1, stable: 1, rev: 'r', notice: why })).state;
  assert.equal(restore(JSON.parse(JSON.stringify(snapshot('s', shown)))).notice, null);
});
