import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Api } from './api.js';
import { detectMode } from './mode.js';
import { NativeBridge } from './bridge.js';
import { FakeClock, fakeFetch } from './testing/fakes.js';

test('mode detection', () => {
  const cases = [
    [{ __VANTLE_TOKEN__: 'abc' }, 'local'],
    [{ __VANTLE_TOKEN__: '<!--VANTLE_TOKEN-->' }, 'hosted'],
    [{}, 'hosted'],
    [{ __VANTLE_TOKEN__: '' }, 'hosted'],
    [{ __VANTLE_NATIVE__: true }, 'native'],
    [{ VantleNativeBridge: {}, __VANTLE_TOKEN__: 'abc' }, 'native'],
  ];
  for (const [win, kind] of cases) assert.equal(detectMode(win).kind, kind, JSON.stringify(win));
  assert.equal(detectMode({ __VANTLE_TOKEN__: 'abc' }).token, 'abc');
});

test('local mode sends the bearer token and no agent header; media links carry the token', async () => {
  const fetch = fakeFetch(() => [200, { ok: true }]);
  const api = new Api({ mode: { kind: 'local', token: 't0k' }, fetch, agentId: () => 'ag1' });
  await api.stopSession('s/1');
  const c = fetch.calls[0];
  assert.equal(c.url, '/v2/sessions/s%2F1/stop');
  assert.equal(c.method, 'POST');
  assert.equal(c.headers.Authorization, 'Bearer t0k');
  assert.equal(c.headers['X-Agent-Id'], undefined);
  assert.equal(api.mediaUrl('/v2/sessions/s/blobs/b1'), '/v2/sessions/s/blobs/b1?agentId=ag1&token=t0k');
});

test('hosted mode: cookie, X-Agent-Id, 401 goes to the login page, agent_offline counts as 503', async () => {
  const assigned = [];
  const win = { location: { assign: (u) => assigned.push(u) } };
  const fetch = fakeFetch((c) => (c.url.startsWith('/v2/info') ? [401, ''] : [200, { status: 'agent_offline' }]));
  const api = new Api({ mode: { kind: 'hosted' }, fetch, win, agentId: () => 'agent-9' });
  const info = await api.info();
  assert.equal(info.status, 401);
  assert.deepEqual(assigned, ['/login']);
  assert.equal(fetch.calls[0].credentials, 'include');
  assert.equal(fetch.calls[0].headers['X-Agent-Id'], 'agent-9');
  assert.equal(fetch.calls[0].headers.Authorization, undefined);
  const created = await api.createSession({ project: 'p' });
  assert.deepEqual([created.ok, created.error], [false, 'Agent is offline']);
});

test('a PATCH answered 404 or 405 is repeated once under /api', async (t) => {
  const cases = [
    { name: '404 then success', statuses: [404, 200], ok: true, urls: ['/v2/sessions/s', '/api/sessions/s'] },
    { name: '405 then 404', statuses: [405, 404], ok: false, urls: ['/v2/sessions/s', '/api/sessions/s'] },
    { name: 'success at once', statuses: [200], ok: true, urls: ['/v2/sessions/s'] },
    { name: '500 is not repeated', statuses: [500], ok: false, urls: ['/v2/sessions/s'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const statuses = [...c.statuses];
      const fetch = fakeFetch(() => [statuses.shift(), { ok: true }]);
      const api = new Api({ mode: { kind: 'local', token: 't' }, fetch });
      assert.equal(await api.patchSession('s', { name: 'N' }), c.ok);
      assert.deepEqual(fetch.calls.map((x) => x.url), c.urls);
      assert.equal(fetch.calls[0].headers['Content-Type'], 'application/json');
      assert.equal(fetch.calls[0].body, '{"name":"N"}');
    });
  }
  const offline = new Api({ mode: { kind: 'local', token: 't' }, fetch: fakeFetch(() => [200, { status: 'agent_offline' }]) });
  assert.equal(await offline.patchSession('s', { model: 'm' }), false);
});

test('create, send, permission and upload: bodies, headers and the user-facing errors', async () => {
  const fetch = fakeFetch((c) => {
    if (c.url === '/v2/sessions') return [500, { error: 'Cannot create session directory' }];
    if (c.url === '/v2/upload') return [413, { error: 'Request too large' }];
    return [200, { ok: true }];
  });
  const api = new Api({ mode: { kind: 'local', token: 't' }, fetch });
  const r = await api.createSession({ project: 'p', backend: 'claude', name: 'n' });
  assert.deepEqual([r.ok, r.error], [false, 'Create failed (500)']);
  assert.deepEqual(JSON.parse(fetch.calls[0].body), { project: 'p', name: 'n', permissionMode: 'default' });
  await api.send('s', { text: 'x', txnId: 'u' });
  assert.equal(fetch.calls[1].headers['X-Vantle-Buffer'], '1');
  await api.permission('s', { behavior: 'allow', requestId: 'r' }, 'client-7');
  assert.equal(fetch.calls[2].headers['X-Client-Id'], 'client-7');
  const up = await api.upload({ name: 'a.txt', data: new Uint8Array([65]) });
  assert.deepEqual([up.ok, up.error], [false, 'Upload failed (413)']);
  assert.ok(fetch.calls[3].body instanceof FormData);
  assert.equal(fetch.calls[3].headers['Content-Type'], undefined);
});

test('threads: a failed reply counts as none', async () => {
  const api = new Api({ mode: { kind: 'local', token: 't' }, fetch: fakeFetch(() => [500, 'boom']) });
  assert.deepEqual(await api.threads('p', 'codex'), []);
});

test('native mode: calls go through "api" and are answered by onAPI; uploads go as base64 JSON', async () => {
  const posted = [];
  const win = { VantleNativeBridge: { api: (text) => posted.push(JSON.parse(text)) } };
  let n = 0;
  const bridge = new NativeBridge(win, { clock: new FakeClock(), newId: () => `n${++n}` });
  const api = new Api({ mode: { kind: 'native' }, bridge, fetch: () => { throw new Error('no fetch in native mode'); } });
  const p = api.patchSession('s', { name: 'x' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(posted[0], { id: 'n1', method: 'PATCH', path: '/v2/sessions/s', headers: { 'Content-Type': 'application/json' }, body: '{"name":"x"}' });
  win.__vantleBridge.onAPI('n1', { status: 200, headers: {}, body: '{"ok":true}' });
  assert.equal(await p, true);
  const u = api.upload({ name: 'a.bin', type: 'application/octet-stream', data: new Uint8Array([1, 2, 3]) });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(JSON.parse(posted[1].body), { filename: 'a.bin', type: 'application/octet-stream', data: 'AQID' });
  win.__vantleBridge.onAPI('n2', JSON.stringify({ status: 200, body: '{"url":"/uploads/a.bin","path":"/x","filename":"a.bin"}' }));
  assert.equal((await u).reply.url, '/uploads/a.bin');
});

test('native request-reply channel: result, error codes, and a 15 s time-out', async () => {
  const posted = [];
  const win = { VantleNativeBridge: { request: (t) => posted.push(JSON.parse(t)) } };
  const clock = new FakeClock();
  let n = 0;
  const bridge = new NativeBridge(win, { clock, newId: () => `q${++n}` });
  const ok = bridge.request('copyText', { text: 'hi' });
  win.__vantleBridge.onReply({ id: 'q1', ok: true, result: 'done' });
  assert.equal(await ok, 'done');
  const bad = bridge.request('nope');
  win.__vantleBridge.onReply(JSON.stringify({ id: 'q2', error: { code: 'unknown_method', message: 'no' } }));
  await assert.rejects(bad, { code: 'unknown_method' });
  const slow = assert.rejects(bridge.request('openExternal', { url: 'https://x' }), { code: 'timeout' });
  await clock.advance(14999);
  assert.equal(clock.pending(), 1);
  await clock.advance(1);
  await slow;
  const none = new NativeBridge({}, { clock, newId: () => 'z' });
  await assert.rejects(none.request('copyText'), { code: 'unavailable' });
  assert.equal(posted.length, 3);
});

test('the commit log is a route call even with a logger given', async () => {
  const lines = [];
  const fetch = fakeFetch(() => [200, { commits: [] }]);
  const api = new Api({ mode: { kind: 'local', token: 't' }, fetch, log: (l) => lines.push(l) });
  const r = await api.log('s1');
  assert.equal(r.ok, true);
  assert.equal(fetch.calls[0].url, '/v2/sessions/s1/log');
  await new Api({ mode: { kind: 'local', token: 't' }, fetch: fakeFetch(() => [500, '']), log: (l) => lines.push(l) }).log('s1');
  assert.deepEqual(lines, ['GET /v2/sessions/s1/log: status 500']);
});

test('a setting change or delete that got no answer says so', async () => {
  const api = new Api({ mode: { kind: 'local', token: 't' }, fetch: async () => { throw new Error('Failed to fetch'); } });
  assert.deepEqual(await api.patchSessionResult('s', { name: 'N' }), { ok: false, status: 0 });
  assert.deepEqual(await api.deleteSessionResult('s'), { ok: false, status: 0 });
  const refused = new Api({ mode: { kind: 'local', token: 't' }, fetch: fakeFetch(() => [404, { error: 'Session not found' }]) });
  assert.deepEqual(await refused.patchSessionResult('s', { name: 'N' }), { ok: false, status: 404 });
  assert.deepEqual(await refused.deleteSessionResult('s'), { ok: false, status: 404 });
});
