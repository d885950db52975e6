// The web app as a phone user lives with it, against the fake agent at 390x844 (device
// scale 3, touch): the back gesture going up a level and a reload keeping the session open,
// "Working…" ended by the agent's list after a reconnect, the agent's info asked again
// after a failure and on every greeting, the newest reply kept in sight when the keyboard
// comes up, a slow drag up from the end followed, a plan approved as it was shown sent
// without a plan of its own, and the agent's notice on a history it could not read afresh
// shown while its pages carry it.
// Screenshots go to VANTLE_TEST_OUT/screenshots as phone-*.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repo, buildTree, startAgent, launchBrowser, newContext, until, kTest } from './support.mjs';

const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, 'build/webapp-browser'));
const shots = path.join(out, 'screenshots');
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, hasTouch: true, isMobile: true };
let browser;
let agent;

before(async () => {
  await buildTree(out);
  browser = await launchBrowser();
  agent = await startAgent(out);
});

after(async () => {
  await browser?.close();
  agent?.child.kill('SIGTERM');
});

// openPage gives a phone page with its errors collected (a deliberate outage's network
// errors aside); it is not yet at the app.
async function openPage() {
  const context = await newContext(browser, PHONE);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource|ERR_FAILED|EventSource|503/.test(m.text())) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  return { page, errors, context };
}

// openSession makes a session (of the backend given, Claude by default) and opens the phone
// page at its address.
async function openSession(name, backend) {
  const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name, ...(backend ? { backend } : {}) });
  const opened = await openPage();
  await opened.page.goto(`${agent.base}/?session=${encodeURIComponent(s.id)}`);
  await sessionShown(opened.page, name);
  return { s, ...opened };
}

// send types a message and sends it.
async function send(page, text) {
  await page.fill('textarea[aria-label=Message]', text);
  await page.click('[aria-label=Send]');
}

const shot = (page, name) => page.screenshot({ path: path.join(shots, `phone-${name}.png`) });
const listShown = (page) => page.waitForSelector('.layout:not(.has-session) .session-item');
const sessionShown = (page, name) => page.waitForSelector(`.layout.has-session .conv-title:has-text("${name}")`);
// settled: the open session's turn is over.
const settled = (page) => page.waitForSelector('.conv-bar .status-working', { state: 'detached' });

test('phone: Back closes a sheet, then the session, then leaves; a reload on a session opens it again', { timeout: kTest }, async () => {
  const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Walked back' });
  const { page, errors, context } = await openPage();
  await page.goto(agent.base + '/');
  await listShown(page);
  const length = () => page.evaluate(() => history.length);
  const start = await length();
  await page.click('.session-item:has-text("Walked back")');
  await sessionShown(page, 'Walked back');
  assert.equal(new URL(page.url()).searchParams.get('session'), s.id);
  await page.click('[aria-label="Session settings"]');
  await page.waitForSelector('.sheet');
  assert.equal(await length(), start + 2);
  await shot(page, 'back-sheet');

  await page.goBack();
  await page.waitForSelector('.sheet', { state: 'detached' });
  await sessionShown(page, 'Walked back');
  await shot(page, 'back-session');
  await page.goBack();
  await listShown(page);
  assert.equal(new URL(page.url()).searchParams.has('session'), false);
  await shot(page, 'back-list');

  // The app's own Close and Back buttons go down the same way: Back after them leaves.
  await page.goForward();
  await sessionShown(page, 'Walked back');
  await page.click('[aria-label="Session settings"]');
  await page.click('.sheet [aria-label=Close]');
  await page.waitForSelector('.sheet', { state: 'detached' });
  await page.click('[aria-label="Back to sessions"]');
  await listShown(page);
  // From one sheet to the next, Back goes to the session, not to the first sheet.
  await page.click('.session-item:has-text("Walked back")');
  await page.click('[aria-label="Session settings"]');
  await page.click('text=Files and changes');
  await page.waitForSelector('.file-row:has-text("chart.html")');
  await page.goBack();
  await page.waitForSelector('.sheet', { state: 'detached' });
  await sessionShown(page, 'Walked back');

  // A reload on the session's address opens it again, and Back still goes to the list.
  await page.reload();
  await sessionShown(page, 'Walked back');
  await page.goBack();
  await listShown(page);
  await page.goBack();
  assert.equal(page.url(), 'about:blank');

  // A session's address opened afresh (a shared link, a notification) has the list under it.
  await page.goto(`${agent.base}/?session=${encodeURIComponent(s.id)}`);
  await sessionShown(page, 'Walked back');
  await page.goBack();
  await listShown(page);
  // A session made in the New sheet stands over the list, the sheet gone from the way back.
  await page.click('text=New');
  await page.fill('.sheet input[type=text]', 'Made here');
  await page.click('text=Create session');
  await sessionShown(page, 'Made here');
  await page.waitForSelector('.sheet', { state: 'detached' });
  await page.goBack();
  await listShown(page);
  assert.equal(await page.locator('.sheet').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: a turn that ended while the stream was away is over once the agent\'s list says so', { timeout: kTest }, async () => {
  const { s, page, errors, context } = await openSession('Cut off');
  await send(page, 'a [[long]] one');
  await page.waitForSelector('.msg.streaming:has-text("Line 5 ")');
  await page.waitForSelector('.working-line');
  // The page hears nothing more of the turn, which ends; then the stream breaks and the
  // page connects again, to a greeting and a list that says the session is done.
  await agent.control({ silent: true });
  await until(async () => (await agent.api('GET', `/v2/sessions/${s.id}/messages?limit=5`)).processing === false, 'the turn to end at the agent');
  await agent.control({ offline: true });
  await page.waitForSelector('.conversation .banner.warn');
  await agent.control({ offline: false, silent: false });
  await page.waitForSelector('.conversation .banner.warn', { state: 'detached' });
  await page.waitForSelector('.msg.assistant:has-text("Done: hello")');
  await page.waitForSelector('.working-line', { state: 'detached' });
  await settled(page);
  assert.equal(await page.locator('[aria-label=Stop]').count(), 0);
  assert.equal(await page.locator('.msg.streaming').count(), 0);
  await shot(page, 'turn-over-after-reconnect');
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: the agent\'s info is asked again after a refused first answer and at every greeting', { timeout: kTest }, async () => {
  const { page, errors, context } = await openPage();
  const infos = async () => (await agent.requests()).filter((r) => r.path === '/v2/info').length;
  // The first /v2/info of the page is refused; the ones after it go through.
  let refused = 0;
  await page.route('**/v2/info', (r) => (refused++ === 0 ? r.abort() : r.continue()));
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.conv-title .muted:text-is("Sonnet · demo")');
  await page.click('[aria-label="Back to sessions"]');
  await page.click('text=New');
  await page.waitForSelector('.sheet label:has-text("Model") option:has-text("Opus")', { state: 'attached' });
  await page.waitForSelector('.sheet label:has-text("Backend") option[disabled]:text-is("codex (not installed)")', { state: 'attached' });
  await page.keyboard.press('Escape');
  // Codex comes up while the page's stream is away: the greeting after it brings it in.
  const before = await infos();
  await agent.control({ offline: true });
  await page.waitForSelector('.sidebar .banner.warn');
  await agent.control({ codex: 'ready' });
  await agent.control({ offline: false });
  await page.waitForSelector('.sidebar .banner.warn', { state: 'detached' });
  await until(async () => (await infos()) > before, 'the info asked for after the greeting');
  await page.click('text=New');
  await page.waitForSelector('.sheet label:has-text("Backend") option:not([disabled]):text-is("codex")', { state: 'attached' });
  await shot(page, 'info-after-greeting');
  await page.keyboard.press('Escape');
  await agent.control({ codex: '' });
  assert.ok(refused >= 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: the keyboard coming up leaves the newest reply in sight above the message box', { timeout: kTest }, async () => {
  const { page, errors, context } = await openPage();
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const gap = () => page.evaluate(() => {
    const el = document.querySelector('.messages');
    const last = [...document.querySelectorAll('.msg')].pop().getBoundingClientRect();
    return { fromEnd: Math.round(el.scrollHeight - el.scrollTop - el.clientHeight), under: Math.round(last.bottom - document.querySelector('.composer').getBoundingClientRect().top) };
  });
  const atEnd = async (what) => until(async () => { const g = await gap(); return g.fromEnd < 4 && g.under <= 0; }, what);
  await atEnd('the list at its end');
  await page.focus('textarea[aria-label=Message]');
  // What the on-screen keyboard does to the page (it resizes the content).
  await page.setViewportSize({ width: 390, height: 450 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await atEnd(`the list at its end above the keyboard, not ${JSON.stringify(await gap())}`);
  await shot(page, 'keyboard-up');
  await page.setViewportSize({ width: 390, height: 844 });
  await atEnd('the list at its end with the keyboard gone');
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: a slow drag up from the end of a conversation leaves the end', { timeout: kTest }, async () => {
  const { page, errors, context } = await openPage();
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const fromEnd = () => page.evaluate(() => { const el = document.querySelector('.messages'); return el.scrollHeight - el.scrollTop - el.clientHeight; });
  await until(async () => (await fromEnd()) < 2, 'the list at its end');
  // A thumb moving 10 px at a time, as a slow drag's first moves are: the list must follow
  // it, not pull each move back to the end.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 195, y: 300 }] });
  for (let y = 310; y <= 450; y += 10) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: 195, y }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await until(async () => (await fromEnd()) > 60 && (await page.locator('.messages.at-end').count()) === 0, 'the list off its end');
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: a plan approved as shown is sent without a plan; one edited is sent as edited', { timeout: kTest }, async () => {
  const { s, page, errors, context } = await openSession('Plans');
  const approved = async () => (await agent.requests()).filter((r) => r.path === `/v2/sessions/${s.id}/permission`).pop().body;
  for (const [how, edit, plan] of [['as shown', null, undefined], ['edited', '\n4. Ship', '# Plan\n\n1. Read\n2. Change\n3. Test\n4. Ship'],
    ['edited back to what it was', '', undefined]]) {
    await send(page, `make a [[plan]] ${how}`);
    await page.waitForSelector('.prompt.plan .plan-body:has-text("Change")');
    if (edit !== null) {
      await page.click('.prompt >> text=Edit');
      await page.fill('.plan-edit', `# Plan\n\n1. Read\n2. Change\n3. Test${edit}`);
      await page.click('.prompt >> text=Preview');
    }
    if (how === 'edited') await shot(page, 'plan-edited');
    await page.click('.prompt >> text=Approve');
    await page.waitForSelector('.prompt.plan', { state: 'detached' });
    const body = await approved();
    assert.equal(body.behavior, 'allow', how);
    assert.equal(body.updatedInput?.plan, plan, how);
    await settled(page);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: a tool card opened near the bottom keeps its head where it was tapped', { timeout: kTest }, async () => {
  const { page, errors, context } = await openSession('Tools');
  await send(page, 'a [[long]] one');
  await page.waitForSelector('.msg.assistant:has-text("Line 80 of a long reply")');
  await settled(page);
  await send(page, 'run [[bash]]');
  await page.click('.prompt >> text=Allow >> nth=-1');
  await page.waitForSelector('.msg.assistant:has-text("Done: allow")');
  await settled(page);
  await page.waitForFunction(() => !document.querySelector('.msg.streaming'));
  await until(() => page.$eval('.messages', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4), 'the list at its end');
  const head = page.locator('.tool-head:has-text("Bash")').last();
  // Where the head stands once it is drawn and stays put over two frames (on a slow machine
  // the settled history may still replace the live rows).
  const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const steadyTop = () =>
    until(async () => {
      const first = await head.boundingBox();
      await frames();
      const second = await head.boundingBox();
      return first && second && first.y === second.y && { y: second.y };
    }, 'the Bash card drawn in one place');
  const before = (await steadyTop()).y;
  await head.tap();
  await page.waitForSelector('.tool-body .tool-result');
  await frames();
  const after = (await steadyTop()).y;
  assert.ok(Math.abs(after - before) <= 1, `the head moved from ${before} to ${after}`);
  await shot(page, 'tool-opened');
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: a question in the history shows what was asked and the answer chosen', { timeout: kTest }, async () => {
  const { page, errors, context } = await openSession('Asked');
  await send(page, 'please [[ask]]');
  await page.click('.option:has-text("Blue")');
  await page.click('.prompt >> text=Answer');
  await page.waitForSelector('.msg.assistant:has-text("Done: answered")');
  await settled(page);
  // Live and, after a reload, from the history alone.
  for (const when of ['live', 'reloaded']) {
    if (when === 'reloaded') await page.reload();
    const card = page.locator('.msg.assistant .question-card');
    await card.waitFor();
    assert.match(await card.textContent(), /Which colour\?.*Blue/, when);
    assert.doesNotMatch(await card.textContent(), /[{}]|questions/, when);
  }
  await shot(page, 'question-in-history');
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: Codex\'s default model has efforts, a refused name goes back, resumed namesakes differ, and offline the model keeps its name', { timeout: kTest }, async () => {
  await agent.control({ codex: 'ready' });
  const { page, errors, context } = await openPage();
  await page.goto(agent.base + '/');
  await listShown(page);
  const efforts = (where) => page.$$eval(`${where} label:has-text("Effort") option`, (os) => os.map((o) => o.textContent));
  // Codex's default model takes the efforts every Codex model has.
  await page.click('text=New');
  await page.selectOption('.sheet label:has-text("Backend") select', 'codex');
  await page.waitForSelector('.sheet label:has-text("Effort") select');
  assert.deepEqual(await efforts('.sheet'), ['Default', 'low', 'medium', 'high']);
  await page.selectOption('.sheet label:has-text("Effort") select', 'medium');
  await page.fill('.sheet input[type=text]', 'Codex by default');
  await page.click('text=Create session');
  await sessionShown(page, 'Codex by default');
  const created = (await agent.requests()).filter((r) => r.path === '/v2/sessions' && r.method === 'POST').pop();
  assert.deepEqual([created.body.backend, created.body.model, created.body.effort], ['codex', '', 'medium']);
  await page.click('[aria-label="Session settings"]');
  await page.waitForSelector('.sheet label:has-text("Effort") select');
  assert.equal(await page.inputValue('.sheet label:has-text("Effort") select'), 'medium');
  await shot(page, 'codex-default-effort');

  // A name the agent refuses leaves the sheet showing the name the session has.
  await page.route('**/v2/sessions/*', (r) => (r.request().method() === 'PATCH' ? r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"bad name"}' }) : r.continue()));
  await page.fill('.sheet input[type=text]', 'Refused name');
  await page.click('text=Rename');
  await page.waitForSelector('.toast:has-text("Could not rename the session")');
  assert.equal(await page.inputValue('.sheet input[type=text]'), 'Codex by default');
  await shot(page, 'rename-refused');
  await page.unroute('**/v2/sessions/*');
  await page.keyboard.press('Escape');
  await page.click('[aria-label="Back to sessions"]');
  await agent.control({ codex: '' });

  // Two earlier conversations with one first message, resumed, are told apart by their time.
  const names = [];
  for (const nth of [0, 1]) {
    await page.click('text=New');
    await page.selectOption('.sheet label:has-text("Backend") select', 'claude');
    await page.click('.sheet [role=tab]:has-text("Resume")');
    await page.selectOption('.sheet label:has-text("Project") select', 'demo');
    await page.click(`.resume-item:has-text("Fix the build") >> nth=${nth}`);
    await page.waitForSelector('.sheet', { state: 'detached' });
    names.push((await agent.requests()).filter((r) => r.path === '/v2/sessions' && r.method === 'POST').pop().body.name);
    await page.click('[aria-label="Back to sessions"]');
  }
  assert.notEqual(names[0], names[1]);
  assert.ok(names.every((n) => n.startsWith('Fix the build · ')), JSON.stringify(names));
  await shot(page, 'resumed-namesakes');

  // Reloaded while the agent is away, the header still names the model as its list does.
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.conv-title .muted:text-is("Sonnet · demo")');
  await agent.control({ offline: true });
  await page.reload();
  await page.waitForSelector('.conversation .banner.warn');
  await sessionShown(page, 'Long history');
  assert.equal(await page.textContent('.conv-title .muted'), 'Sonnet · demo');
  await shot(page, 'offline-model-name');
  await agent.control({ offline: false });
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: a long source file is drawn at once in slices and highlighted a slice at a time', { timeout: kTest }, async () => {
  await agent.control({ bigFile: 2000 });
  const { page, errors, context } = await openSession('Big file');
  await page.click('[aria-label="Session settings"]');
  await page.click('text=Files and changes');
  await page.click('.file-row:has-text("big.js")');
  await page.waitForSelector('.code-view .code-slice:has-text("export function step0(")');
  const slices = Number(await page.getAttribute('.code-view', 'data-slices'));
  assert.ok(slices > 10, `${slices} slices`);
  await page.waitForSelector('.code-view[data-highlighted]');
  // Every line is there once, in order, and the last slice has its colours too.
  const text = await page.textContent('.code-view');
  assert.equal(text.split('\n').length, 2001);
  assert.match(text, /^\/\* Step 0: [^]*export function step333\(/);
  assert.ok(await page.locator('.code-view .code-slice').last().locator('.hljs-keyword').count() > 0);
  await shot(page, 'big-file');
  await agent.control({ bigFile: 0 });
  assert.deepEqual(errors, []);
  await context.close();
});

test('phone: the agent\'s notice on a history it last read shows while its pages carry it', { timeout: kTest }, async () => {
  const why = 'Codex cannot be reached (codex CLI not found): this is the history as last read.';
  const { page, errors, context } = await openSession('Read before', 'codex');
  await send(page, 'hello');
  await page.waitForSelector('.msg.assistant:has-text("Done: hello")');
  await settled(page);
  assert.equal(await page.locator('.history-notice').count(), 0);
  // The CLI goes missing: the page opened again is the history as the agent last read it.
  await agent.control({ notice: why });
  await page.reload();
  const banner = page.locator('.conversation .history-notice');
  await banner.waitFor();
  assert.equal(await banner.textContent(), why);
  await page.waitForSelector('.msg.assistant:has-text("Done: hello")');
  await shot(page, 'history-notice');
  // The CLI answers again: the next page, after the next turn, has no notice.
  await agent.control({ notice: '' });
  await send(page, 'again');
  await page.locator('.msg.assistant:has-text("Done: hello")').nth(1).waitFor();
  await banner.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});
