import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Conversations } from './conversations.js';
import { Store } from './store.js';
import { emptyHistory, mergeReply } from '../data/history.js';
import { reduceEvent } from '../data/reducer.js';

const S = 's1';
const start = { connection: 'connected', clientId: 'c', activeId: S, rateLimit: null, awaited: {}, planDismissed: {}, agentsOffline: {}, outboxStatus: new Map(), sessions: [{ id: S }] };
const stream = (event) => ['stream', { sessionId: S, data: { type: 'stream_event', event }, ts: 1 }];
const text = (t) => stream({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } });
const msg = (msgSeq) => ({ msgSeq, role: 'assistant', status: 'complete', content: [{ type: 'text', text: `m${msgSeq}` }] });

function conversations() {
  const world = { history: emptyHistory(), pending: [], status: new Map() };
  const c = new Conversations({ win: {}, api: {}, bridge: null, prefs: { set() {} }, ready: Promise.resolve(), pending: () => world.pending, outboxStatus: () => world.status });
  c.attach({ state: () => world.history });
  const told = { own: 0, building: 0 };
  c.subscribe(S, () => told.own++);
  c.subscribeBuilding(S, () => told.building++);
  let state = start;
  const fold = (name, d) => {
    const r = reduceEvent(state, c.lives, name, d, { now: 0, inOutbox: () => false });
    state = r.state;
    c.setLives(r.lives, S, { grown: r.inPlace });
    return r;
  };
  return { c, world, told, fold };
}

test('a conversation\'s rows stay the same array until its history, live part or outbox messages change', () => {
  const { c, world, told, fold } = conversations();
  const first = c.rows(S);
  assert.equal(c.rows(S), first);
  world.history = mergeReply(world.history, { messages: [msg(1)], to: 1, msgSeq: 1 }).state;
  const withHistory = c.rows(S);
  assert.notEqual(withHistory, first);
  assert.deepEqual(withHistory.map((r) => r.key), ['m1']);
  world.pending = [{ id: 'o1', text: 'queued', createdAt: 1 }];
  assert.deepEqual(c.rows(S).map((r) => r.key), ['m1', 'oo1']);
  world.pending = [];
  fold(...stream({ type: 'message_start', message: { id: 'a', model: 'm' } }));
  fold(...stream({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
  fold(...text('one'));
  const streaming = c.rows(S);
  assert.equal(streaming.at(-1).building, true);
  assert.equal(told.own, 3);
  // More text in the block shown: the row that shows it is told, the conversation is not.
  for (const t of [' two', ' three']) assert.equal(fold(...text(t)).inPlace, true);
  assert.equal(c.rows(S), streaming);
  assert.equal(told.own, 3);
  assert.equal(told.building, 2);
  assert.equal(c.buildingMessage(S, streaming.at(-1).key).content[0].text, 'one two three');
});

test('rows not read since a change are made afresh even when deltas that only grow the message being built come before the read', () => {
  const { c, fold } = conversations();
  assert.deepEqual(c.rows(S), []);
  // The reply starts and grows before the conversation is drawn again (its redraw waits
  // for a frame): the rows read then show it.
  fold(...stream({ type: 'message_start', message: { id: 'a', model: 'm' } }));
  fold(...stream({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
  fold(...text('one'));
  assert.equal(fold(...text(' two')).inPlace, true);
  const rows = c.rows(S);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].building, true);
});

test('a store tells its views of a change, and of no patch that changes nothing', () => {
  const s = new Store({ a: 1, list: [] });
  let told = 0;
  s.subscribe(() => told++);
  const before = s.state;
  s.set({ a: 1, list: before.list });
  assert.equal(s.state, before);
  assert.equal(told, 0);
  s.set({ a: 2 });
  assert.deepEqual(s.state, { a: 2, list: [] });
  assert.notEqual(s.state, before);
  assert.equal(before.a, 1);
  assert.equal(told, 1);
});
