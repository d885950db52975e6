// The whole web app in Chromium against the fake agent (tests/fakes/fake_agent.js), at a
// phone and a desktop size: sessions, streaming, the three prompts, the outbox across an
// outage and a reload, the /api retry of a PATCH, reconnection after silence, and the
// hosted and native modes, a start address that answers a request. Screenshots of the main screens go to VANTLE_TEST_OUT.
//
// Environment: VANTLE_NPM_MODULES (esbuild, playwright-core and the app's packages),
// VANTLE_TEST_OUT (a build folder), CHROMIUM (default /usr/bin/chromium), VANTLE_DOCS_DIR
// (optional: the phone conversation's screenshot is also written there as phone.png).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repo, buildTree, startAgent as start, launchBrowser, newContext, until, kTest } from './support.mjs';

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };
let browser;
const agents = [];

const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, 'build/webapp-browser'));
const shots = path.join(out, 'screenshots');

// openPage gives a page whose console errors are collected; allow lists messages expected
// in that test (the network errors of a deliberate outage).
async function openPage(viewport, { allow = [], init, clock, cookies, colorScheme = 'light' } = {}) {
  const context = await newContext(browser, { viewport, deviceScaleFactor: 1, colorScheme, hasTouch: viewport === PHONE });
  if (cookies) await context.addCookies(cookies);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error' && !allow.some((a) => m.text().includes(a))) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('response', (r) => {
    const line = `${r.status()} ${r.url()}`;
    if (r.status() === 404 && !allow.some((a) => line.includes(a))) errors.push(line);
  });
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  return { page, errors, context };
}

async function startAgent(...flags) {
  const agent = await start(out, ...flags);
  agents.push(agent);
  return agent;
}

before(async () => {
  await buildTree(out);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const a of agents) a.child.kill('SIGTERM');
});

for (const [size, viewport] of [['phone', PHONE], ['desktop', DESKTOP]]) {
  test(`${size}: create a session, stream a reply, answer a permission, a question and a plan`, { timeout: kTest }, async () => {
    const agent = await startAgent();
    const { page, errors, context } = await openPage(viewport, { colorScheme: size === 'phone' ? 'light' : 'dark' });
    await page.goto(agent.base + '/');
    await page.waitForSelector('.session-item');
    await page.screenshot({ path: path.join(shots, `${size}-sessions.png`) });

    await page.click('text=New');
    await page.selectOption('.sheet select >> nth=0', 'demo');
    await page.fill('.sheet input[type=text]', 'Trial run');
    await page.screenshot({ path: path.join(shots, `${size}-new-session.png`) });
    await page.click('text=Create session');
    await page.waitForSelector('.conv-title:has-text("Trial run")');

    await page.fill('textarea[aria-label=Message]', 'Run [[bash]] then [[ask]] then [[plan]]');
    await page.click('[aria-label=Send]');
    await page.waitForSelector('.prompt:has-text("Allow Bash?")');
    await page.screenshot({ path: path.join(shots, `${size}-permission.png`) });
    await page.click('.prompt >> text=Allow >> nth=-1');
    await page.waitForSelector('.prompt.question');
    await page.click('.option:has-text("Red")');
    await page.screenshot({ path: path.join(shots, `${size}-question.png`) });
    await page.click('.prompt >> text=Answer');
    await page.waitForSelector('.prompt.plan');
    await page.screenshot({ path: path.join(shots, `${size}-plan.png`) });
    await page.click('.prompt >> text=Approve');
    await page.waitForSelector('.msg.assistant:has-text("plan allow")');
    await page.waitForSelector('.msg-footer');
    await page.screenshot({ path: path.join(shots, `${size}-conversation.png`) });
    // The README's picture of the app: `make screenshot` points VANTLE_DOCS_DIR at docs/.
    if (viewport === PHONE && process.env.VANTLE_DOCS_DIR) {
      await page.screenshot({ path: path.join(process.env.VANTLE_DOCS_DIR, 'phone.png') });
    }

    const seen = await agent.requests();
    const sends = seen.filter((r) => r.path.endsWith('/send'));
    assert.equal(sends.length, 1);
    assert.equal(sends[0].buffer, '1');
    assert.equal(sends[0].body.txnId, sends[0].body.clientId);
    const answers = seen.filter((r) => r.path.endsWith('/permission'));
    assert.deepEqual(answers.map((a) => a.body.behavior), ['allow', 'allow', 'allow']);
    assert.ok(answers.every((a) => a.clientId.startsWith('vantle-') && a.body.requestId));
    assert.deepEqual(answers[1].body.updatedInput.answers, { 'Which colour?': 'Red' });
    assert.equal(answers[1].body.updatedInput.questions.length, 1);
    // The plan was approved as it was shown: none goes with the answer.
  assert.equal(answers[2].body.updatedInput, undefined);

    // Nothing the agent sent ran as script, and links cannot reach back into the page.
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    const rels = await page.$$eval('.md a[href]', (as) => as.map((a) => a.rel));
    assert.ok(rels.length > 0 && rels.every((r) => r.includes('noopener')));

    // A long history opens with a small page of rows.
    if (viewport === PHONE) await page.click('[aria-label="Back to sessions"]');
    await page.click('.session-item:has-text("Long history")');
    await page.waitForSelector('.msg:has-text("Answer 2000")');
    assert.ok(await page.locator('.msg').count() <= 100);
    await page.screenshot({ path: path.join(shots, `${size}-long-history.png`) });
    await page.click('[aria-label="Session settings"]');
    await page.click('text=Files and changes');
    await page.screenshot({ path: path.join(shots, `${size}-files.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  });
}

test('a message typed while the agent is down waits, survives a reload and is delivered once', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Outage' });
  await agent.api('POST', `/v2/sessions/${s.id}/send`, { text: 'first', txnId: 't-1', clientId: 't-1' });
  const { page, errors, context } = await openPage(PHONE, { allow: ['Failed to load resource', 'EventSource'] });
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Outage")');
  await page.waitForSelector('.msg.assistant:has-text("Done")');
  await agent.control({ offline: true });
  await page.waitForSelector('.conversation .banner.warn');
  await page.fill('textarea[aria-label=Message]', 'typed while away');
  await page.click('[aria-label=Send]');
  await page.waitForSelector('.msg.user:has-text("typed while away") .msg-state:has-text("offline · will send")');
  await page.screenshot({ path: path.join(shots, 'phone-offline.png') });
  await page.reload();
  await page.waitForSelector('.msg.user:has-text("typed while away") .msg-state:has-text("offline · will send")');
  const before = (await agent.requests()).length;
  await agent.control({ offline: false });
  await page.waitForSelector('.msg.assistant:has-text("Done: hello") >> nth=1');
  await until(async () => !(await page.locator('.msg-state:has-text("offline")').count()), 'the waiting label to go');
  // After the agent came back the open session was refreshed from its cached mark.
  const after = (await agent.requests()).slice(before).filter((r) => r.path.endsWith('/messages'));
  const hist = await agent.api('GET', `/v2/sessions/${s.id}/messages?limit=50`);
  assert.equal(hist.messages.filter((m) => m.role === 'user' && m.content[0].text === 'typed while away').length, 1);
  assert.ok(after.length > 0);
  assert.ok(after.every((r) => r.query.rev && Number(r.query.from) > 0), JSON.stringify(after.map((r) => r.query)));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a streamed reply redraws the message being built alone: not its conversation, nor the state the page shares', { timeout: kTest }, async () => {
  const agent = await startAgent();
  await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Streams' });
  await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Bystander' });
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Streams")');
  await page.waitForSelector('.conv-title:has-text("Streams")');
  await page.evaluate(() => {
    const app = window.__vantleApp;
    window.__counts = { shared: 0, own: 0, other: 0, building: 0, rows: 0, drawn: 0 };
    const { activeId, sessions } = app.sessions.state;
    const other = sessions.find((x) => x.name === 'Bystander').id;
    for (const store of Object.values(app.stores)) store.subscribe(() => window.__counts.shared++);
    app.conversations.subscribe(activeId, () => window.__counts.own++);
    app.conversations.subscribe(other, () => window.__counts.other++);
    app.conversations.subscribeBuilding(activeId, () => window.__counts.building++);
    // The conversation reads its rows at every redraw.
    const rows = app.conversations.rows.bind(app.conversations);
    app.conversations.rows = (id) => { window.__counts.rows++; return rows(id); };
    // The streamed reply's text as drawn, once a frame at most.
    let last = '';
    const look = () => {
      const t = document.querySelector('.msg.streaming')?.textContent || '';
      if (t !== last) { last = t; window.__counts.drawn++; }
      if (!window.__stop) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  await page.fill('textarea[aria-label=Message]', 'a [[long]] one');
  await page.click('[aria-label=Send]');
  await page.waitForSelector('.msg.assistant:has-text("Line 80 of a long reply")');
  await page.waitForSelector('.status-working', { state: 'detached' });
  const c = await page.evaluate(() => { window.__stop = true; return window.__counts; });
  // 80 deltas and more reach the message being built, which is drawn as they come; the
  // conversation, and the page's shared state, change only with the turn's course (sent,
  // working, the reply's start and end, done, the list), never a delta at a time.
  assert.ok(c.building >= 80, JSON.stringify(c));
  assert.ok(c.drawn >= 10, JSON.stringify(c));
  assert.ok(c.own < 20, JSON.stringify(c));
  assert.ok(c.rows < 20, JSON.stringify(c));
  assert.ok(c.shared < 20, JSON.stringify(c));
  assert.equal(c.other, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a toast, a rate-limit report that holds nothing back and a sheet leave the open conversation as it was drawn', { timeout: kTest }, async () => {
  const agent = await startAgent();
  await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Quiet' });
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Quiet")');
  await page.waitForSelector('.conv-title:has-text("Quiet")');
  await page.waitForFunction(() => window.__vantleApp.info.state.info);
  await page.evaluate(() => {
    const app = window.__vantleApp;
    window.__redraws = 0;
    // The conversation reads its rows at every redraw.
    const rows = app.conversations.rows.bind(app.conversations);
    app.conversations.rows = (id) => { window.__redraws++; return rows(id); };
    app.toasts.toast('Saved', 'info');
    app.usage.set({ rateLimit: { status: 'allowed' } });
  });
  await page.waitForSelector('.toast:has-text("Saved")');
  // Two frames: a redraw the toast caused has been made by then.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.evaluate(() => window.__redraws), 0);
  // A sheet over the conversation draws the page's frame again, not the conversation.
  await page.click('[aria-label="Session settings"]');
  await page.waitForSelector('.sheet');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.evaluate(() => window.__redraws), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('while a reply streams, a reader at the bottom follows it and one who scrolled up keeps their place', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  await page.fill('textarea[aria-label=Message]', 'a [[long]] one');
  await page.click('[aria-label=Send]');
  // Taken while the reply still streams, once it is taller than the screen.
  await page.waitForFunction(() => {
    const el = document.querySelector('.messages');
    return /Line 30 /.test(document.querySelector('.msg.streaming')?.textContent || '') && el.scrollHeight - el.scrollTop - el.clientHeight < 4;
  });
  // The reader goes up a little; the row then in the middle of the screen must stay where
  // it is while ten more lines stream in below.
  const line = await page.evaluate(() => {
    const el = document.querySelector('.messages');
    el.scrollTop -= 300;
    const box = el.getBoundingClientRect();
    const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2).closest('.msg');
    window.__seen = { row, top: row.getBoundingClientRect().top };
    return Number([...document.querySelector('.msg.streaming').textContent.matchAll(/Line (\d+) /g)].pop()[1]);
  });
  await page.waitForSelector(`.msg.streaming:has-text("Line ${line + 10} ")`);
  const moved = await page.evaluate(() => {
    const el = document.querySelector('.messages');
    return { by: window.__seen.row.getBoundingClientRect().top - window.__seen.top, fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight };
  });
  assert.ok(Math.abs(moved.by) <= 1, JSON.stringify(moved));
  assert.ok(moved.fromEnd > 200, JSON.stringify(moved));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a start address with session and action answers the awaited request', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'From a notification' });
  await agent.api('POST', `/v2/sessions/${s.id}/send`, { text: 'please [[bash]]', txnId: 't-9', clientId: 't-9' });
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(`${agent.base}/?session=${encodeURIComponent(s.id)}&action=deny`);
  await page.waitForSelector('.msg.assistant:has-text("Done: deny")');
  const answers = (await agent.requests()).filter((r) => r.path.endsWith('/permission'));
  assert.equal(answers.length, 1);
  assert.equal(answers[0].body.behavior, 'deny');
  assert.ok(answers[0].body.requestId);
  // The action is done with; the address still names the session that is open.
  assert.equal(new URL(page.url()).search, `?session=${encodeURIComponent(s.id)}`);
  assert.deepEqual(errors, []);
  await context.close();
});

test('reading upwards pages through the shown rows and then the agent\'s older pages, more than once', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  // Held at the top, as a reader who keeps scrolling up: each older page must leave the
  // reader where more can be asked for.
  await until(async () => {
    await page.evaluate(() => { document.querySelector('.messages').scrollTop = 0; });
    return (await page.locator('.msg:has-text("Answer 1100")').count()) === 1;
  }, 'a message of the second older page');
  const older = (await agent.requests()).filter((r) => r.path.endsWith('/messages') && r.query.before).map((r) => r.query.before);
  assert.deepEqual(older, ['1801', '1301']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a notification tapped while the page is open opens its session, and Approve answers its request', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Tapped' });
  await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Elsewhere' });
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Elsewhere")');
  await page.waitForSelector('.conv-title:has-text("Elsewhere")');
  await agent.api('POST', `/v2/sessions/${s.id}/send`, { text: 'please [[bash]]', txnId: 't-10', clientId: 't-10' });
  const request = await (await page.waitForFunction((id) => window.__vantleApp.sessions.state.sessions.find((x) => x.id === id)?.awaiting?.requestId, s.id)).jsonValue();
  // What the service worker posts for a tap on the notification's body, then on Approve.
  const post = (data) => page.evaluate((d) => navigator.serviceWorker.dispatchEvent(new MessageEvent('message', { data: d })), data);
  await post({ source: 'vantle-sw', action: 'open', sessionId: s.id, type: 'permission_request', requestId: request });
  await page.waitForSelector('.conv-title:has-text("Tapped")');
  assert.equal((await agent.requests()).filter((r) => r.path.endsWith('/permission')).length, 0);
  await post({ source: 'vantle-sw', action: 'approve', sessionId: s.id, type: 'permission_request', requestId: request });
  await page.waitForSelector('.msg.assistant:has-text("Done: allow")');
  const answers = (await agent.requests()).filter((r) => r.path.endsWith('/permission'));
  assert.deepEqual(answers.map((r) => [r.body.behavior, r.body.requestId]), [['allow', request]]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('what the share sheet handed over lands in the message box of the session opened', { timeout: kTest }, async () => {
  const agent = await startAgent();
  await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Shared into' });
  const { page, errors, context } = await openPage(PHONE);
  await page.goto(agent.base + '/');
  // What the service worker leaves for the page after a POST to /share-target.
  await page.evaluate(async () => {
    const cache = await caches.open('vantle-share');
    await cache.put('/vantle-share/file-0', new Response(new Blob(['png'], { type: 'image/png' })));
    await cache.put('/vantle-share/meta', new Response(JSON.stringify({ text: 'look at this', files: [{ key: '/vantle-share/file-0', name: 'shot.png', type: 'image/png' }] })));
  });
  await page.goto(agent.base + '/?share-target=1');
  await page.click('.session-item:has-text("Shared into")');
  await page.waitForSelector('.attachment');
  assert.equal(await page.inputValue('textarea[aria-label=Message]'), 'look at this');
  assert.equal(new URL(page.url()).searchParams.has('share-target'), false);
  assert.equal(await page.evaluate(() => caches.has('vantle-share')), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a PATCH answered 404 is repeated once under /api', { timeout: kTest }, async () => {
  const agent = await startAgent();
  await agent.control({ patch404: true });
  const { page, errors, context } = await openPage(DESKTOP, { allow: ['Failed to load resource', '404 '] });
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.click('[aria-label="Session settings"]');
  await page.fill('.sheet input[type=text]', 'Renamed');
  await page.click('text=Rename');
  await page.waitForSelector('.session-item:has-text("Renamed")');
  const patches = (await agent.requests()).filter((r) => r.method === 'PATCH');
  assert.deepEqual(patches.map((r) => r.path.split('/')[1]), ['v2', 'api']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('75 s without traffic on a visible page opens a new stream', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const { page, errors, context } = await openPage(DESKTOP, { clock: true });
  await page.goto(agent.base + '/');
  await page.waitForSelector('.conn-dot.connected');
  const streams = async () => (await agent.requests()).filter((r) => r.path === '/v2/events').length;
  assert.equal(await streams(), 1);
  await agent.control({ silent: true });
  await page.clock.runFor(60000);
  assert.equal(await streams(), 1);
  await page.clock.runFor(31000);
  await until(async () => (await streams()) === 2, 'a second stream');
  assert.deepEqual(errors, []);
  await context.close();
});

test('hosted: the cookie and X-Agent-Id carry the calls, and a 401 goes to the login page', { timeout: kTest }, async () => {
  const agent = await startAgent('--hosted');
  const { page, errors, context } = await openPage(PHONE, { allow: ['Failed to load resource'], cookies: [{ name: 'session', value: 'ok', url: agent.base }] });
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const msgs = (await agent.requests()).filter((r) => r.path.endsWith('/messages'));
  assert.ok(msgs.length > 0 && msgs.every((r) => r.agentId === 'agent-fake-1' && !r.query.token));
  await agent.control({ expire: true });
  await page.click('[aria-label="Session settings"]');
  await page.fill('.sheet input[type=text]', 'Logged out');
  await page.click('text=Rename');
  await page.waitForURL(/\/login$/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('hosted: notifications on hand the browser\'s push subscription to the web host, off take it back', { timeout: kTest }, async () => {
  const agent = await startAgent('--hosted');
  // The browser's push service is out of reach here: the subscription is the test's.
  const init = () => {
    const sub = { endpoint: 'https://push.example/s1', toJSON() { return { endpoint: this.endpoint, keys: { p256dh: 'k', auth: 'a' } }; },
      unsubscribe: async () => { window.__sub = null; return true; } };
    const manager = { getSubscription: async () => window.__sub || null, subscribe: async (o) => { window.__key = o.applicationServerKey.length; window.__sub = sub; return sub; } };
    Object.defineProperty(navigator.serviceWorker, 'ready', { get: () => Promise.resolve({ pushManager: manager }) });
  };
  const { page, errors, context } = await openPage(PHONE, { init, allow: ['Failed to load resource'], cookies: [{ name: 'session', value: 'ok', url: agent.base }] });
  await context.grantPermissions(['notifications'], { origin: agent.base });
  await page.goto(agent.base + '/');
  await page.click('[aria-label=Settings]');
  await page.click('.sheet >> text=Notifications on this device');
  await until(async () => (await agent.requests()).some((r) => r.path === '/api/push/subscribe'), 'the subscription');
  const sub = (await agent.requests()).find((r) => r.path === '/api/push/subscribe');
  assert.deepEqual(sub.body, { endpoint: 'https://push.example/s1', keys: { p256dh: 'k', auth: 'a' } });
  assert.equal(await page.evaluate(() => window.__key), 65);
  await page.waitForSelector('.sheet label:has-text("Notifications on this device") input:checked');
  assert.equal(await page.evaluate(() => localStorage.getItem('vantle:push')), 'on');
  await page.click('.sheet >> text=Notifications on this device');
  await until(async () => (await agent.requests()).some((r) => r.path === '/api/push/unsubscribe'), 'the unsubscription');
  assert.deepEqual((await agent.requests()).find((r) => r.path === '/api/push/unsubscribe').body, { endpoint: 'https://push.example/s1' });
  // The browser's subscription is dropped once the web host has answered the request.
  await until(async () => (await page.evaluate(() => window.__sub)) === null, 'the browser\'s subscription to end');
  assert.deepEqual(errors, []);
  await context.close();
});

test('hosted: Log out in Settings ends the session at the web host and goes to the login page', { timeout: kTest }, async () => {
  const agent = await startAgent('--hosted');
  const { page, errors, context } = await openPage(PHONE, { allow: ['Failed to load resource'], cookies: [{ name: 'session', value: 'ok', url: agent.base }] });
  await page.goto(agent.base + '/');
  await page.waitForSelector('.session-item:has-text("Long history")');
  await page.click('[aria-label=Settings]');
  await page.click('.sheet >> text=Log out');
  await page.waitForURL(/\/login$/);
  assert.equal((await agent.requests()).filter((r) => r.method === 'POST' && r.path === '/auth/logout').length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('native: API calls go through the bridge, events come from onSSE, and Log out is the app\'s', { timeout: kTest }, async () => {
  const agent = await startAgent();
  const init = () => {
    window.__nativeCalls = [];
    window.VantleNativeBridge = {
      api(text) {
        const m = JSON.parse(text);
        window.__nativeCalls.push(`${m.method} ${m.path}`);
        fetch(m.path, { method: m.method, headers: { ...m.headers, Authorization: 'Bearer fake-agent-token' }, body: m.body || undefined })
          .then(async (r) => window.__vantleBridge.onAPI(m.id, { status: r.status, headers: {}, body: await r.text() }));
      },
      logout() { window.__nativeCalls.push('logout'); },
      sseConnect() {
        window.__nativeCalls.push('sseConnect');
        const es = new EventSource('/v2/events?token=fake-agent-token');
        for (const n of ['hello', 'sessions_update', 'ping', 'stream', 'turn_done', 'user_message']) es.addEventListener(n, (e) => window.__vantleBridge.onSSE(n, e.data));
      },
    };
  };
  const { page, errors, context } = await openPage(PHONE, { init });
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const calls = await page.evaluate(() => window.__nativeCalls);
  assert.ok(calls.includes('sseConnect'));
  assert.ok(calls.includes('GET /v2/info'));
  assert.ok(calls.some((c) => c.startsWith('GET /v2/sessions/') && c.includes('/messages')));
  // Log out is the native app's to do.
  if (await page.locator('[aria-label="Back to sessions"]').isVisible()) await page.click('[aria-label="Back to sessions"]');
  await page.click('[aria-label=Settings]');
  await page.click('.sheet >> text=Log out');
  await page.waitForFunction(() => window.__nativeCalls.includes('logout'));
  assert.deepEqual(errors, []);
  await context.close();
});
