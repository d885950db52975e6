import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import { E2E, E2E_SALT, E2E_INFO, E2E_MARKER, pairingKeyFrom, pairFromAddress, fromBase64 } from './e2e.js';
import { Api, UNSEALED_ERROR } from './api.js';
import { EventStream, SealedSource, UNSEALED_STREAM_ERROR } from './events.js';
import { FakeClock, FakeEventSource, fakeFetch, settle } from './testing/fakes.js';

const root = new URL('../../../', import.meta.url);
const vectors = JSON.parse(readFileSync(new URL('my/src/data/testing/e2e_vectors.json', root), 'utf8'));
const subtle = webcrypto.subtle;
const PKCS8_X25519 = '302e020100300506032b656e04220420';

// phoneKeys: the vectors' phone key pair as WebCrypto keys.
async function phoneKeys() {
  const der = Buffer.from(PKCS8_X25519 + vectors.phonePrivate, 'hex');
  const privateKey = await subtle.importKey('pkcs8', der, { name: 'X25519' }, true, ['deriveBits']);
  const jwk = await subtle.exportKey('jwk', privateKey);
  const publicKey = await subtle.importKey('jwk', { kty: jwk.kty, crv: jwk.crv, x: jwk.x }, { name: 'X25519' }, true, []);
  return { privateKey, publicKey };
}

async function paired() {
  const e2e = new E2E({ subtle });
  const mine = await e2e.derive(vectors.agentPublic, await phoneKeys());
  return { e2e, mine };
}

test('the salt, the info and the marker are the agent\'s', () => {
  const header = readFileSync(new URL('agent/gateway/e2e_session.h', root), 'utf8');
  const constant = (name) => header.match(new RegExp(`${name} = "([^"]*)"`))?.[1];
  assert.equal(constant('kE2ESalt'), E2E_SALT);
  assert.equal(constant('kE2EInfo'), E2E_INFO);
  assert.equal(constant('kE2EMarker'), E2E_MARKER);
  assert.equal(E2E_SALT.length, 10);
  assert.equal(E2E_INFO.length, 15);
});

test('pairing with the agent\'s vectors: same fingerprint, and both sides\' envelopes open', async () => {
  const { e2e, mine } = await paired();
  assert.equal(mine.publicKey, vectors.phonePublic);
  assert.equal(mine.fingerprint, vectors.fingerprint);
  assert.equal(await e2e.open(vectors.agentSealed), vectors.plaintext);
  assert.equal(await e2e.open(vectors.phoneSealed), vectors.plaintext);
});

test('sealing: a fresh 12-byte nonce each time, opened back; tampering and short nonces fail', async () => {
  const { e2e } = await paired();
  const a = await e2e.seal('{"text":"héllo"}');
  const b = await e2e.seal('{"text":"héllo"}');
  assert.deepEqual(Object.keys(a), ['envelope', 'nonce']);
  assert.equal(fromBase64(a.nonce).length, 12);
  assert.notEqual(a.nonce, b.nonce);
  assert.equal(await e2e.open(a), '{"text":"héllo"}');
  const flipped = fromBase64(a.envelope);
  flipped[0] ^= 1;
  const bad = [
    { ...a, envelope: Buffer.from(flipped).toString('base64') },
    { ...a, nonce: Buffer.alloc(11).toString('base64') },
    { envelope: a.envelope },
    null,
  ];
  for (const env of bad) await assert.rejects(e2e.open(env), JSON.stringify(env));
  // An event payload that does not open is left as it came.
  assert.deepEqual(await e2e.openPayload(bad[0]), bad[0]);
  assert.deepEqual(await e2e.openPayload(await e2e.seal('{"clientId":"c1"}')), { clientId: 'c1' });
});

test('the pairing key is read from a fragment of 43 URL-safe base64 characters only', () => {
  const key = vectors.agentPublic;
  const cases = [[`#${key}`, key], [key, key], ['', ''], ['#', ''], [`#${key}=`, ''], [`#${key.slice(1)}`, ''],
    [`#${key.slice(0, 42)}+`, ''], [`#${key}&x=1`, ''], [undefined, '']];
  for (const [hash, want] of cases) assert.equal(pairingKeyFrom(hash), want, String(hash));
});

function fakeWin(hash) {
  const replaced = [];
  return {
    location: { hash, pathname: '/login', search: '?a=1' },
    history: { replaceState: (_s, _t, url) => replaced.push(url) },
    replaced,
  };
}

test('start-up pairing: fragment removed, handshake posted, sealing on only after "ok"', async () => {
  for (const [reply, on] of [[[200, { status: 'ok', fingerprint: vectors.fingerprint }], true], [[200, { status: 'disabled' }], false], [[500, 'handshake failed'], false]]) {
    const win = fakeWin(`#${vectors.agentPublic}`);
    const e2e = new E2E({ subtle });
    const posted = [];
    const r = await pairFromAddress({ win, e2e, post: async (path, json) => { posted.push([path, json]); return { ok: reply[0] === 200, status: reply[0], data: reply[1] }; } });
    assert.deepEqual(win.replaced, ['/login?a=1']);
    assert.equal(posted[0][0], '/v2/e2e/handshake');
    assert.match(posted[0][1].publicKey, /^[A-Za-z0-9_-]{43}$/);
    assert.match(r.fingerprint, /^[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}$/);
    assert.equal(e2e.on, on, JSON.stringify(reply));
  }
  const none = fakeWin('');
  assert.equal(await pairFromAddress({ win: none, e2e: new E2E({ subtle }), post: () => assert.fail('posted') }), null);
});

test('API: once paired, text bodies go sealed and marked, marked replies are opened', async () => {
  const { e2e } = await paired();
  e2e.enable();
  const agent = new E2E({ subtle });  // the agent's end, keyed alike through the same vectors
  await agent.derive(vectors.agentPublic, await phoneKeys());
  const fetch = fakeFetch(async (c) => {
    if (c.url.startsWith('/v2/upload')) return [200, { url: '/uploads/x' }];
    return [200, await agent.seal(JSON.stringify({ echo: c.body ? await agent.open(JSON.parse(c.body)) : '' })), { [E2E_MARKER]: '1' }];
  });
  const api = new Api({ mode: { kind: 'hosted' }, fetch, e2e, agentId: () => 'ag' });
  const sent = await api.send('s1', { text: 'secret' });
  const c = fetch.calls[0];
  assert.equal(c.headers[E2E_MARKER], '1');
  assert.equal(c.headers['Content-Type'], 'application/json');
  assert.equal(c.body.includes('secret'), false);
  assert.deepEqual(Object.keys(JSON.parse(c.body)), ['envelope', 'nonce']);
  assert.deepEqual(sent.data, { echo: '{"text":"secret"}' });

  const got = await api.info();  // no body: marked so the reply comes sealed
  assert.equal(fetch.calls[1].headers[E2E_MARKER], '1');
  assert.equal(fetch.calls[1].body, undefined);
  assert.deepEqual(got.data, { echo: '' });

  await api.upload({ name: 'a.txt', data: new Uint8Array([1]) });  // a form cannot be sealed
  assert.equal(fetch.calls[2].headers[E2E_MARKER], undefined);

  // The local API is never behind the gateway: local mode stays plain.
  const local = new Api({ mode: { kind: 'local', token: 't' }, fetch: fakeFetch(() => [200, { ok: 1 }]), e2e });
  await local.send('s1', { text: 'x' });
  assert.equal(local.fetchFn.calls[0].body, '{"text":"x"}');
  assert.equal(local.fetchFn.calls[0].headers[E2E_MARKER], undefined);
});

test('API: once paired, a successful reply to a marked call must come sealed, or it is refused', async (t) => {
  const { e2e } = await paired();
  e2e.enable();
  const sealedEmpty = await e2e.seal('');
  const cases = [
    { name: 'stripped of its seal', reply: [200, { sessions: ['leaked'] }], refused: true },
    { name: 'marked but plain inside', reply: [200, { sessions: ['x'] }, { [E2E_MARKER]: '1' }], refused: true },
    { name: 'marked but not opening', reply: [200, { envelope: 'AAAA', nonce: 'AAAA' }, { [E2E_MARKER]: '1' }], refused: true },
    { name: 'an empty 204', reply: [204, ''], refused: true },
    { name: 'sealed and empty', reply: [200, sealedEmpty, { [E2E_MARKER]: '1' }], refused: false, data: null },
    { name: 'an error of the host', reply: [503, { error: 'agent_offline' }], refused: false, status: 503 },
    { name: 'the host\'s login check', reply: [401, ''], refused: false, status: 401 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const told = [];
      const api = new Api({ mode: { kind: 'hosted' }, fetch: fakeFetch(() => c.reply), e2e, onRefused: (m) => told.push(m) });
      const r = await api.info();
      if (c.refused) {
        assert.deepEqual([r.ok, r.data, r.text, r.error], [false, null, '', UNSEALED_ERROR]);
        assert.deepEqual(told, [UNSEALED_ERROR]);
      } else {
        assert.deepEqual(told, []);
        if ('data' in c) assert.deepEqual([r.ok, r.data], [true, c.data]);
        if (c.status) assert.equal(r.status, c.status);
      }
    });
  }
  // An unmarked call (a form upload) takes a plain reply as it is.
  const api = new Api({ mode: { kind: 'hosted' }, fetch: fakeFetch(() => [200, { url: '/uploads/a' }]), e2e });
  assert.deepEqual((await api.upload({ name: 'a.txt', data: new Uint8Array([1]) })).reply, { url: '/uploads/a' });
});

test('event stream: sealed payloads open in order, plain ones wait behind them', async () => {
  const { e2e } = await paired();
  const events = [];
  const stream = new EventStream({ clock: new FakeClock(), createSource: () => new FakeEventSource(), onEvent: (n, d) => events.push([n, d]), decrypt: (p) => e2e.openPayload(p) });
  stream.start();
  const src = stream.source;
  src.emit('hello', await e2e.seal('{"clientId":"c1"}'));
  src.emit('ping', {});
  src.emit('stream', { envelope: 'AAAA', nonce: 'AAAAAAAAAAAAAAAA' });
  src.emit('turn_done', await e2e.seal('{"sessionId":"s"}'));
  // WebCrypto opens on its own threads, so wait on the deliveries, not on a number of turns.
  for (const end = Date.now() + 10000; events.length < 4 && Date.now() < end;) {
    await new Promise((r) => setTimeout(r, 5));
  }
  await settle();
  assert.deepEqual(events.map(([n]) => n), ['hello', 'ping', 'stream', 'turn_done']);
  assert.deepEqual(events[0][1], { clientId: 'c1' });
  assert.equal(events[2][1].envelope, 'AAAA');
  assert.deepEqual(events[3][1], { sessionId: 's' });
  assert.equal(stream.state, 'connected');
  stream.stop();
});

// sealBytes: raw bytes in an envelope, as the agent seals each piece it reads of a stream.
async function sealBytes(e2e, bytes) {
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const ct = await subtle.encrypt({ name: 'AES-GCM', iv }, e2e.key, bytes);
  return { envelope: Buffer.from(ct).toString('base64'), nonce: Buffer.from(iv).toString('base64') };
}

// until: waits on a condition that WebCrypto's own threads settle.
async function until(fn) {
  for (const end = Date.now() + 10000; !fn() && Date.now() < end;) await new Promise((r) => setTimeout(r, 5));
  await settle();
}

test('a sealed stream: pieces cut anywhere are opened in order and parsed as events again', async () => {
  const { e2e } = await paired();
  const events = [];
  const inner = [];
  const stream = new EventStream({
    clock: new FakeClock(),
    createSource: () => { const s = new FakeEventSource(); inner.push(s); return new SealedSource(s, (env) => e2e.openBytes(env)); },
    onEvent: (n, d) => events.push([n, d]),
  });
  stream.start();
  const text = 'event: hello\ndata: {"clientId":"c1"}\n\n: comment\r\n' +
    'event: stream\r\ndata: {"text":"héllo ✓ 🌍"}\r\n\r\n' +
    'event: stream\rdata: {"multi":\rdata: 1}\r\r' +
    'event: turn_done\ndata: {"sessionId":"s"}\n\n';
  const bytes = Buffer.from(text, 'utf8');
  // Cuts inside "é", "✓" and "🌍", between a CR and its LF, and one byte at a time.
  const cuts = [3, 20, bytes.indexOf('é') + 1, bytes.indexOf('✓') + 2, bytes.indexOf('🌍') + 1, bytes.indexOf('🌍') + 3,
    bytes.indexOf('\r\n\r\n') + 1, bytes.indexOf('\r\n\r\n') + 3];
  for (let i = bytes.indexOf('turn_done'); i < bytes.length; i += 1) cuts.push(i);
  const points = [...new Set(cuts)].sort((a, b) => a - b);
  let from = 0;
  for (const at of [...points, bytes.length]) {
    if (at <= from) continue;
    inner[0].emit('message', await sealBytes(e2e, bytes.subarray(from, at)));
    from = at;
  }
  // A plain named event from the host itself passes through.
  inner[0].emit('offline', { agentId: 'a1' });
  await until(() => events.length >= 5);
  assert.deepEqual(events.map(([n]) => n), ['hello', 'stream', 'stream', 'turn_done', 'offline']);
  assert.deepEqual(events[1][1], { text: 'héllo ✓ 🌍' });
  assert.deepEqual(events[2][1], { multi: 1 });
  assert.equal(stream.state, 'connected');
  stream.stop();
});

test('a sealed piece that does not open ends the stream, which is opened afresh', async () => {
  const { e2e } = await paired();
  const other = new E2E({ subtle });
  await other.useKey(webcrypto.getRandomValues(new Uint8Array(32)));
  const clock = new FakeClock();
  const events = [];
  const inner = [];
  const logs = [];
  const stream = new EventStream({
    clock,
    createSource: () => { const s = new FakeEventSource(); inner.push(s); return new SealedSource(s, (env) => e2e.openBytes(env), (l) => logs.push(l)); },
    onEvent: (n, d) => events.push([n, d]),
  });
  stream.start();
  inner[0].emit('message', await sealBytes(e2e, Buffer.from('event: hello\ndata: {}\n\nevent: ping\ndata: {"a":')));
  inner[0].emit('message', await sealBytes(other, Buffer.from('1}\n\n')));
  inner[0].emit('message', await sealBytes(e2e, Buffer.from('event: ping\ndata: {}\n\n')));
  await until(() => inner[0].closed);
  assert.ok(inner[0].closed);
  assert.deepEqual(events.map(([n]) => n), ['hello']);  // nothing after the piece that failed
  assert.equal(stream.state, 'disconnected');
  assert.ok(logs.some((l) => l.includes('did not open')), logs.join('\n'));
  await clock.advance(3000);
  assert.equal(inner.length, 2);
  stream.stop();
});

test('a sealed stream refuses an agent event that comes plain, or a piece that is no envelope', async (t) => {
  const { e2e } = await paired();
  const plainPieces = {
    'a plain named event': (s) => s.emit('stream', { text: 'leaked' }),
    'a plain unnamed piece': (s) => s.emit('message', 'event: stream\ndata: {}\n\n'),
  };
  for (const [name, strip] of Object.entries(plainPieces)) {
    await t.test(name, async () => {
      const clock = new FakeClock();
      const events = [];
      const inner = [];
      const told = [];
      const stream = new EventStream({
        clock,
        createSource: () => {
          const s = new FakeEventSource();
          inner.push(s);
          return new SealedSource(s, (env) => e2e.openBytes(env), () => {}, (m) => told.push(m));
        },
        onEvent: (n, d) => events.push([n, d]),
      });
      stream.start();
      inner[0].emit('message', await sealBytes(e2e, Buffer.from('event: hello\ndata: {}\n\n')));
      strip(inner[0]);
      inner[0].emit('message', await sealBytes(e2e, Buffer.from('event: ping\ndata: {}\n\n')));
      await until(() => inner[0].closed);
      assert.ok(inner[0].closed);
      assert.deepEqual(events.map(([n]) => n), ['hello']);
      assert.deepEqual(told, [UNSEALED_STREAM_ERROR]);
      await clock.advance(3000);
      assert.equal(inner.length, 2);
      stream.stop();
    });
  }
});
