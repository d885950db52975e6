import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventStream, NativeSource } from './events.js';
import { NativeBridge } from './bridge.js';
import { FakeClock, FakeEventSource, settle } from './testing/fakes.js';

function makeStream(opts = {}) {
  const clock = new FakeClock();
  const sources = [];
  const events = [];
  const states = [];
  let visible = true;
  const stream = new EventStream({
    clock,
    createSource: () => { const s = new FakeEventSource(); sources.push(s); return s; },
    onEvent: (name, data) => events.push([name, data]),
    onState: (s) => states.push(s),
    isVisible: () => visible,
    ...opts,
  });
  return { stream, clock, sources, events, states, setVisible: (v) => { visible = v; } };
}

test('events reach the handler parsed; hello and ping mark the page connected', () => {
  const { stream, sources, events, states } = makeStream();
  stream.start();
  sources[0].emit('hello', { clientId: 'c1' });
  sources[0].emit('stream', { type: 'stream', sessionId: 's', data: { type: 'assistant' } });
  sources[0].emit('user_message', 'not json');
  sources[0].emit('bogus', { x: 1 });
  assert.deepEqual(events.map((e) => e[0]), ['hello', 'stream']);
  assert.equal(events[0][1].clientId, 'c1');
  assert.deepEqual(states, ['connecting', 'connected']);
  stream.stop();
});

test('a stream the browser gave up is reopened after 3 s; one it retries itself is left alone', async () => {
  const { stream, clock, sources, states } = makeStream();
  stream.start();
  sources[0].emit('hello', {});
  sources[0].fail(false);
  assert.equal(states.at(-1), 'disconnected');
  await clock.advance(10000);
  assert.equal(sources.length, 1);
  sources[0].fail(true);
  await clock.advance(2999);
  assert.equal(sources.length, 1);
  await clock.advance(1);
  assert.equal(sources.length, 2);
  assert.ok(sources[0].closed);
  stream.stop();
});

test('hosted: a reconnect asks first and stops when logged out', async () => {
  let asked = 0;
  const { stream, clock, sources } = makeStream({ beforeReconnect: async () => { asked++; return false; } });
  stream.start();
  sources[0].fail(true);
  await clock.advance(3000);
  assert.equal(asked, 1);
  assert.equal(sources.length, 1);
  stream.stop();
});

test('75 s of silence on a visible page reconnects, checked every 15 s; a hidden page waits', async () => {
  const { stream, clock, sources, setVisible } = makeStream();
  stream.start();
  sources[0].emit('hello', {});
  await clock.advance(60000);
  sources[0].emit('ping', { ts: 1 });
  await clock.advance(75000);
  assert.equal(sources.length, 1, 'traffic resets the silence');
  await clock.advance(15000);
  assert.equal(sources.length, 2);
  setVisible(false);
  await clock.advance(200000);
  assert.equal(sources.length, 2);
  stream.stop();
  assert.equal(clock.pending(), 0);
});

test('becoming visible reconnects after 30 s of silence or while disconnected, not otherwise', async () => {
  const { stream, clock, sources } = makeStream();
  stream.start();
  sources[0].emit('hello', {});
  await clock.advance(20000);
  stream.onVisible();
  assert.equal(sources.length, 1);
  await clock.advance(10001);
  stream.onVisible();
  assert.equal(sources.length, 2);
  sources[1].emit('hello', {});
  sources[1].fail(false);
  stream.onVisible();
  assert.equal(sources.length, 3);
  stream.stop();
});

test('payloads with an envelope are decrypted first; a failed decryption leaves them as they came', () => {
  const { stream, sources, events } = makeStream({
    decrypt: (p) => { if (p.envelope === 'bad') throw new Error('tag'); return { clientId: 'opened' }; },
  });
  stream.start();
  sources[0].emit('hello', { envelope: 'x', nonce: 'n' });
  sources[0].emit('hello', { envelope: 'bad', nonce: 'n' });
  assert.equal(events[0][1].clientId, 'opened');
  assert.equal(events[1][1].envelope, 'bad');
  stream.stop();
});

test('native: the app opens the stream and feeds it through the bridge', async () => {
  const posted = [];
  const win = { VantleNativeBridge: { sseConnect: (t) => posted.push(['sseConnect', t]) } };
  const clock = new FakeClock();
  const bridge = new NativeBridge(win, { clock, newId: () => 'r1' });
  const events = [];
  const states = [];
  const stream = new EventStream({ clock, createSource: () => new NativeSource(bridge, 'tok'), onEvent: (n, d) => events.push([n, d]), onState: (s) => states.push(s) });
  stream.start();
  assert.deepEqual(posted, [['sseConnect', '{"token":"tok"}']]);
  win.__vantleBridge.onSSE('hello', { clientId: 'n1' });
  win.__vantleBridge.onSSE('sessions_update', '{"sessions":[]}');
  assert.deepEqual(events.map((e) => e[0]), ['hello', 'sessions_update']);
  win.__vantleBridge.onSSEStatus('disconnected');
  assert.equal(states.at(-1), 'disconnected');
  await settle();
  stream.stop();
});
