import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Outbox } from './outbox.js';
import { MemoryStore } from './storage.js';
import { FakeClock, settle } from './testing/fakes.js';

// fakeApi answers sends from a list of replies (one per call; the last repeats) and
// records the bodies; a send can be held open until a test releases it.
function fakeApi(replies, { hold = false } = {}) {
  const api = {
    sends: [], uploads: [], inFlight: 0, maxInFlight: 0, gates: [],
    async send(sessionId, body) {
      api.inFlight++;
      api.maxInFlight = Math.max(api.maxInFlight, api.inFlight);
      api.sends.push({ sessionId, body });
      if (hold) await new Promise((r) => api.gates.push(r));
      api.inFlight--;
      const r = replies.length > 1 ? replies.shift() : replies[0];
      return typeof r === 'function' ? r(body) : r;
    },
    async upload(file) {
      api.uploads.push(file.name);
      return { ok: true, reply: { url: `/uploads/${file.name}`, path: `/data/.uploads/${file.name}`, filename: file.name } };
    },
  };
  return api;
}

const accepted = (seq) => (body) => ({ ok: true, status: 200, data: { txnId: body.txnId, clientId: body.clientId, msgSeq: seq } });
let ids = 0;
function makeOutbox(api, opts = {}) {
  const clock = new FakeClock();
  const changes = [];
  const store = opts.store || new MemoryStore('id');
  const box = new Outbox({ store, api, clock, newId: () => `id-${++ids}`, onChange: (r, s, x) => changes.push([r.id, s, x]), ...opts });
  return { box, clock, changes, store };
}

test('a confirmed send deletes the record; transaction and client ID are the record ID', async () => {
  const api = fakeApi([accepted(7)]);
  const { box, store, changes } = makeOutbox(api);
  const r = await box.add({ sessionId: 's1', text: 'hello', baselineSeq: 4 });
  await settle();
  assert.deepEqual(api.sends[0].body, { text: 'hello', images: [], clientId: r.id, txnId: r.id });
  assert.equal(box.records.size, 0);
  assert.deepEqual(await store.getAll(), []);
  assert.deepEqual(changes.map((c) => c[1]), ['offline', 'sent']);
  assert.equal(changes[1][2].msgSeq, 7);
});

test('replies that are not a confirmation keep the record', async (t) => {
  const cases = [
    { name: 'msgSeq 0', reply: { ok: true, status: 200, data: { msgSeq: 0 } }, status: 'offline' },
    { name: 'server error', reply: { ok: false, status: 500, data: { error: 'Cannot persist message' } }, status: 'offline' },
    { name: 'network failure', reply: { ok: false, status: 0, data: null }, status: 'offline' },
    { name: 'held by the gateway', reply: (b) => ({ ok: true, status: 200, data: { status: 'gateway_buffered', txnId: b.txnId } }), status: 'waiting' },
    { name: 'buffered under another transaction', reply: { ok: true, status: 200, data: { status: 'gateway_buffered', txnId: 'other' } }, status: 'offline' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const api = fakeApi([c.reply]);
      const { box, changes, store } = makeOutbox(api);
      await box.add({ sessionId: 's', text: 'x' });
      await settle();
      assert.equal(box.records.size, 1);
      assert.equal((await store.getAll()).length, 1);
      assert.equal(changes.at(-1)[1], c.status);
      box.stop();
    });
  }
});

test('one pass at a time, in creation order, and a failure stops only that session', async () => {
  const api = fakeApi([accepted(1)], { hold: true });
  const { box } = makeOutbox(api);
  await box.add({ sessionId: 'a', text: 'a1' });
  await box.add({ sessionId: 'a', text: 'a2' });
  box.deliver();
  box.deliver();
  for (let i = 0; i < 10 && api.gates.length; i++) { api.gates.shift()(); await settle(); }
  assert.equal(api.maxInFlight, 1);
  assert.deepEqual(api.sends.map((s) => s.body.text).slice(0, 2), ['a1', 'a2']);
  assert.equal(box.records.size, 0);

  const failing = fakeApi([(b) => (b.text === 'b1' ? { ok: false, status: 500 } : accepted(2)(b))]);
  const { box: box2 } = makeOutbox(failing, { canSend: () => false });
  await box2.add({ sessionId: 'b', text: 'b1' });
  await box2.add({ sessionId: 'b', text: 'b2' });
  await box2.add({ sessionId: 'c', text: 'c1' });
  box2.canSend = () => true;
  await box2.deliver();
  assert.deepEqual(failing.sends.map((s) => s.body.text), ['b1', 'c1']);
  assert.equal(box2.records.size, 2);
  box2.stop();
});

test('records left are tried again every 15 s, and a reload delivers them once', async () => {
  let up = false;
  const api = fakeApi([(b) => (up ? accepted(3)(b) : { ok: false, status: 0 })]);
  const { box, clock, store } = makeOutbox(api, { canSend: () => true });
  await box.add({ sessionId: 's', text: 'typed while away' });
  await settle();
  assert.equal(api.sends.length, 1);
  await clock.advance(14000);
  assert.equal(api.sends.length, 1);
  await clock.advance(1000);
  assert.equal(api.sends.length, 2);

  // A new page finds the record in the store and delivers it with the same transaction ID.
  const reloaded = makeOutbox(api, { store });
  await reloaded.box.load();
  up = true;
  await reloaded.box.deliver();
  assert.equal(reloaded.box.records.size, 0);
  const txns = api.sends.map((s) => s.body.txnId);
  assert.equal(new Set(txns).size, 1);
  box.stop();
  reloaded.box.stop();
  assert.equal(clock.pending(), 0);
});

test('sessions whose agent is away are skipped until it is back', async () => {
  const api = fakeApi([accepted(5)]);
  let connected = false;
  const { box } = makeOutbox(api, { canSend: () => connected });
  await box.add({ sessionId: 's', text: 'wait' });
  await settle();
  assert.equal(api.sends.length, 0);
  connected = true;
  await box.deliver();
  assert.equal(api.sends.length, 1);
});

test('attachments are uploaded once, addressed under the session, and a lost one is left out', async () => {
  const api = fakeApi([{ ok: false, status: 0 }, accepted(9)]);
  const notices = [];
  const { box, store } = makeOutbox(api, { onNotice: (n) => notices.push(n) });
  const added = await box.add({ sessionId: 's 1', text: 'pics', images: [
    { name: 'a.png', type: 'image/png', isImage: true, data: new Uint8Array([1, 2]) },
    { name: 'gone.png', isImage: true },
  ] });
  await settle();
  assert.equal(notices.length, 1);
  // What a view was given stays as it was; the uploaded record is a new one.
  assert.equal(added.images.length, 2);
  assert.equal(added.images[0].url, undefined);
  assert.notEqual(box.forSession('s 1')[0], added);
  assert.equal(box.forSession('s 1')[0].images[0].url, '/uploads/a.png');
  const saved = (await store.getAll())[0];
  assert.equal(saved.images.length, 1);
  assert.equal(saved.images[0].url, '/uploads/a.png');
  assert.equal(saved.images[0].data, undefined);
  await box.deliver();
  assert.deepEqual(api.uploads, ['a.png']);
  assert.deepEqual(api.sends[1].body.images, [{ path: '/data/.uploads/a.png', url: '/v2/sessions/s%201/uploads/a.png', filename: 'a.png', isImage: true }]);
  box.stop();
});

test('a record that cannot be stored is refused, so the draft stays with the caller', async () => {
  const store = new MemoryStore('id');
  store.failPut = Object.assign(new Error('quota'), { name: 'QuotaExceededError' });
  const api = fakeApi([accepted(1)]);
  const { box } = makeOutbox(api, { store });
  await assert.rejects(box.add({ sessionId: 's', text: 'x' }), { name: 'QuotaExceededError' });
  assert.equal(box.records.size, 0);
  assert.equal(api.sends.length, 0);
});
