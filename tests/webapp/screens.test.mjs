// The web app's screens against the fake agent, at a phone and a desktop size, checked for
// what a user meets: the commit log, a plan card filled from the streamed tool call and
// brought back after Dismiss, the view kept at the bottom after a long reply, a turn's time
// kept after a reload, the models of a backend that listed them late, a binary file named as
// such, a first visit that says the list is loading, a stop shown as a notice with the cut-off reply
// marked, readable colours, footers without stray parts, the layout of the header and the
// files sheet, sheets that keep the keyboard, 44 px targets, object addresses given back,
// HTML files through the signed view link, CSV as a table, the build label and the empty
// rate-limit state, errors that say the agent is unreachable, long names cut to one line,
// an empty folder named as such, sizes readable under the pointer, and the efforts of
// Claude's default model.
// Screenshots go to VANTLE_TEST_OUT/screenshots.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { repo, buildTree, startAgent, launchBrowser, newContext, until, kTest } from './support.mjs';

const out = path.resolve(process.env.VANTLE_TEST_OUT || path.join(repo, 'build/webapp-browser'));
const shots = path.join(out, 'screenshots');
// A phone as it is held (device scale 3, touch) and a desktop.
const SIZES = [['phone', { width: 390, height: 844 }], ['desktop', { width: 1280, height: 800 }]];
const device = (viewport) => (viewport.width < 900 ? { deviceScaleFactor: 3, hasTouch: true } : { deviceScaleFactor: 1, hasTouch: false });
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

// Counts the object addresses the page makes and gives back.
function countObjectUrls() {
  window.__urls = { made: 0, revoked: 0 };
  const make = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (b) => { window.__urls.made++; return make(b); };
  URL.revokeObjectURL = (u) => { window.__urls.revoked++; return revoke(u); };
}

async function openPage(viewport, colorScheme = 'light') {
  const context = await newContext(browser, { viewport, ...device(viewport), colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource|ERR_FAILED/.test(m.text())) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.addInitScript(countObjectUrls);
  await page.goto(agent.base + '/');
  await page.waitForSelector('.conn-dot.connected');
  return { page, errors, context };
}

async function newSession(page, size, name, project = 'demo') {
  const s = await agent.api('POST', '/v2/sessions', { project, name });
  if (size === 'phone' && await page.locator('[aria-label="Back to sessions"]').isVisible()) await page.click('[aria-label="Back to sessions"]');
  await page.click(`.session-item:has-text("${name}")`);
  await page.waitForSelector(`.conv-title:has-text("${name}")`);
  return s;
}

async function send(page, text) {
  await page.fill('textarea[aria-label=Message]', text);
  await page.click('[aria-label=Send]');
}

// contrast is the WCAG contrast ratio of an element's text colour on what stands behind it:
// the backgrounds at or behind it, see-through tints laid over the first opaque one.
const contrast = (page, selector) => page.$eval(selector, (el) => {
  const rgb = (s) => { const c = (s.match(/[\d.]+/g) || []).map(Number); return c.length === 3 ? [...c, 1] : c; };
  const lum = ([r, g, b]) => [r, g, b].map((c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = rgb(getComputedStyle(e).backgroundColor);
    if (c.length === 4 && c[3] > 0) layers.push(c);
    if (c[3] === 1) break;
  }
  let bg = [255, 255, 255];
  for (const [r, g, b, a] of layers.reverse()) bg = [r * a + bg[0] * (1 - a), g * a + bg[1] * (1 - a), b * a + bg[2] * (1 - a)];
  const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
});

// readable checks text in both themes against the 4.5:1 of WCAG AA.
const readable = async (page, selectors) => {
  const low = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const q of selectors) {
      const ratio = await contrast(page, q);
      if (ratio < 4.5) low.push(`${scheme} ${q} ${ratio.toFixed(2)}`);
    }
  }
  assert.deepEqual(low, []);
};

// smallTargets lists what can be tapped on the page and is under 44x44 px (a check box
// counts by its label; a link inside message text is text, not a target), and textFields
// the text fields under 16 px, which make iOS Safari zoom the page.
const smallTargets = (page) => page.$$eval('button, select, textarea, input:not([type=checkbox]):not([type=file]):not([type=hidden]), label.check', (els) => els
  .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.md'))
  .map((e) => [e.getAttribute('aria-label') || e.textContent.trim().slice(0, 30) || e.className, e.getBoundingClientRect()])
  .filter(([, r]) => r.width < 44 || r.height < 44).map(([n, r]) => `${n} ${Math.round(r.width)}x${Math.round(r.height)}`));
const smallText = (page) => page.$$eval('select, textarea, input:not([type=checkbox]):not([type=file]):not([type=hidden]):not([type=range])', (els) => els
  .filter((e) => e.getClientRects().length > 0)
  .map((e) => [e.getAttribute('aria-label') || e.placeholder || e.className, parseFloat(getComputedStyle(e).fontSize)])
  .filter(([, px]) => px < 16).map(([n, px]) => `${n} ${px}px`));
const assertReachable = async (page, where) => {
  assert.deepEqual(await smallTargets(page), [], `targets under 44 px: ${where}`);
  assert.deepEqual(await smallText(page), [], `text fields under 16 px: ${where}`);
};

for (const [size, viewport] of SIZES) {
  test(`${size}: the conversation screens`, { timeout: kTest }, async () => {
    const { page, errors, context } = await openPage(viewport);
    // Code in the history is drawn at a readable size.
    await page.click('.session-item:has-text("Long history")');
    await page.waitForSelector('.md pre code');
    const codeSizes = await page.$$eval('.md pre code', (els) => els.map((e) => parseFloat(getComputedStyle(e).fontSize)));
    assert.ok(codeSizes.length > 0 && codeSizes.every((px) => px >= 13), JSON.stringify(codeSizes));
    // Highlighted numbers, and the grey text of the selected row beside the conversation.
    await page.waitForSelector('.md .hljs-number');
    await readable(page, ['.md .hljs-number', ...(size === 'desktop' ? ['.session-item.active .session-sub', '.session-item.active .muted'] : [])]);
    await page.emulateMedia({ colorScheme: 'light' });
    const long = 'a-project-folder-with-a-very-long-name-that-goes-on-and-on';
    await newSession(page, size, `Screens ${size}`, long);

    // The header keeps one line for the name and one for the model and project.
    const lines = await page.$$eval('.conv-title > *', (els) => els.map((e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight))));
    assert.deepEqual(lines, [1, 1]);

    // A plan the way the CLI asks for it: the card shows the streamed plan, Edit holds it,
    // Approve sends it as edited.
    await send(page, 'make a [[plan]]');
    await page.waitForSelector('.prompt.plan .plan-body:has-text("Change")');
    await page.screenshot({ path: path.join(shots, `screens-${size}-plan.png`) });
    // Dismissed, the plan still holds the turn: the header says so and a line brings it back.
    await page.click('.prompt >> text=Dismiss');
    await page.waitForSelector('.prompt.plan', { state: 'detached' });
    await page.waitForSelector('.conv-bar .status-awaiting:has-text("needs you")');
    await page.screenshot({ path: path.join(shots, `screens-${size}-plan-dismissed.png`) });
    await page.click('.plan-dismissed >> text=Show plan');
    await page.waitForSelector('.prompt.plan .plan-body:has-text("Change")');
    await assertReachable(page, 'the plan');
    await page.click('.prompt >> text=Edit');
    assert.match(await page.inputValue('.plan-edit'), /^# Plan\n\n1\. Read/);
    await page.fill('.plan-edit', '# Plan\n\n1. Read\n2. Change\n3. Test\n4. Ship');
    await page.click('.prompt >> text=Approve');
    await page.waitForSelector('.msg.assistant:has-text("plan allow")');
    const approved = (await agent.requests()).filter((r) => r.path.endsWith('/permission')).pop();
    assert.match(approved.body.updatedInput.plan, /^# Plan\n[^]*4\. Ship$/);

    // After a long reply the reader who was at the bottom is still there.
    await send(page, 'tell a [[long]] story');
    await page.waitForSelector('.msg.assistant:has-text("Line 80 of a long reply")');
    await page.waitForSelector('.status-working', { state: 'detached' });
    await page.waitForFunction(() => !document.querySelector('.msg.streaming'));
    // The last scroll may come a frame after the reply settled.
    await until(() => page.$eval('.messages', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4), 'the reader at the bottom after the long reply');

    // Footers carry only what they have: no lone separator, no "0.0s".
    const footers = await page.$$eval('.msg-footer', (els) => els.map((e) => e.textContent));
    assert.ok(footers.length > 0);
    for (const f of footers) assert.ok(!/^\s*·|·\s*·|0\.0s/.test(f), f);

    // After a reload the rows come from the history alone: the finished turn keeps its time.
    await page.reload();
    const longFooter = '.msg.assistant:has-text("Line 80 of a long reply") .msg-footer';
    await page.waitForSelector(longFooter);
    const footer = await page.textContent(longFooter);
    assert.match(footer, /^\d+(\.\d)?s · 900 in · 120 out$/, footer);

    // Stop: the button stays readable under the pointer, the CLI's interrupt marker is a
    // notice, and the cut-off reply says it was stopped.
    // A reply that runs until stopped: however slow the machine, Stop is still there to press.
    await send(page, 'another [[long]] [[until-stopped]] one');
    await page.waitForSelector('.msg.assistant:has-text("Line 3 of a long reply")');
    await page.hover('[aria-label=Stop]');
    const stopContrast = await contrast(page, '[aria-label=Stop]');
    assert.ok(stopContrast >= 4.5, `stop button contrast ${stopContrast.toFixed(2)} under the pointer`);
    await page.click('[aria-label=Stop]');
    await page.waitForSelector('.notice-row.interrupt');
    await page.waitForSelector('.msg.assistant .msg-footer:has-text("stopped")');
    assert.equal(await page.locator('.msg.user:has-text("Request interrupted")').count(), 0);
    await page.screenshot({ path: path.join(shots, `screens-${size}-stopped.png`) });

    // Tap targets of the list, the bar, the tool rows, the message box and the prompt.
    await assertReachable(page, 'the conversation');

    // An image attached and taken off again leaves no object address behind, however often
    // the box is drawn in between.
    await page.setInputFiles('.composer input[type=file]', { name: 'dot.png', mimeType: 'image/png',
      buffer: Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64') });
    await page.waitForSelector('.attachment img');
    await page.type('textarea[aria-label=Message]', 'typing redraws');
    const removeBox = await page.locator('[aria-label="Remove dot.png"]').boundingBox();
    assert.ok(removeBox.width >= 44 && removeBox.height >= 44, JSON.stringify(removeBox));
    await page.click('[aria-label="Remove dot.png"]');
    await page.waitForSelector('.attachment', { state: 'detached' });
    // The address is given back by the effect's clean-up, which may run a frame after the
    // box left the page.
    await page.waitForFunction(() => window.__urls.revoked >= 1);
    assert.deepEqual(await page.evaluate(() => window.__urls), { made: 1, revoked: 1 });
    await page.fill('textarea[aria-label=Message]', '');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${size}: files, log, settings and sheets`, { timeout: kTest }, async () => {
    // The page opens while Codex has not listed its models; they come before the form
    // chooses Codex, and the form asks for them.
    await agent.control({ codex: 'starting' });
    const { page, errors, context } = await openPage(viewport, size === 'phone' ? 'dark' : 'light');
    await page.waitForFunction(() => window.__vantleApp.info.state.info?.backends?.some((b) => b.id === 'codex' && b.status === 'ok'));
    await agent.control({ codex: 'ready' });
    await page.click('text=New');
    await page.selectOption('.sheet label:has-text("Backend") select', 'codex');
    await page.waitForSelector('.sheet label:has-text("Model") option:has-text("GPT-9 high")', { state: 'attached' });
    await assertReachable(page, 'the new-session form');
    // A Codex session's header names its model as the model list does; the list names the backend.
    await agent.api('POST', '/v2/sessions', { project: 'demo', name: `Codex ${size}`, backend: 'codex', model: 'gpt-9[context=272k,reasoning_effort=high]' });
    await page.waitForSelector(`.session-item:has-text("Codex ${size}") .session-sub:has-text("demo · Codex")`, { state: 'attached' });
    // A resumable conversation with a long first message stays inside its card.
    await page.selectOption('.sheet label:has-text("Backend") select', 'claude');
    await page.click('.sheet [role=tab]:has-text("Resume")');
    await page.selectOption('.sheet label:has-text("Project") select', 'demo');
    await page.waitForSelector('.resume-item');
    const over = await page.$$eval('.resume-item', (els) => els.flatMap((b) => [...b.children]
      .filter((c) => c.getBoundingClientRect().right > b.getBoundingClientRect().right + 0.5 || b.getBoundingClientRect().right > b.closest('.sheet').getBoundingClientRect().right + 0.5)
      .map((c) => `${c.textContent.slice(0, 30)}: ${Math.round(c.getBoundingClientRect().width)} px in ${Math.round(b.getBoundingClientRect().width)} px`)));
    assert.deepEqual(over, []);
    await page.screenshot({ path: path.join(shots, `screens-${size}-resume.png`) });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });
    await page.click(`.session-item:has-text("Codex ${size}")`);
    await page.waitForSelector(`.conv-title:has-text("Codex ${size}")`);
    assert.equal(await page.textContent('.conv-title .muted'), 'GPT-9 high · demo');
    await agent.control({ codex: '' });
    await newSession(page, size, `Files ${size}`);
    await page.click('[aria-label="Session settings"]');
    await readable(page, ['.sheet .btn.danger-ghost']);
    await page.emulateMedia({ colorScheme: size === 'phone' ? 'dark' : 'light' });
    await page.click('text=Files and changes');
    await page.waitForSelector('.file-row:has-text("chart.html")');
    const height = async () => (await page.locator('.sheet').boundingBox()).height;
    const first = await height();
    await page.click('.file-row:has-text("src")');
    await page.waitForSelector('.file-row:has-text("main.js")');
    assert.equal(await height(), first);
    await assertReachable(page, 'a folder of the files sheet');
    await page.click('.file-row:has-text("..")');

    // An HTML file opens through the signed view link, sandboxed. The app is Dark on a light
    // system (the system's change redraws the app in its own theme).
    await page.evaluate(() => window.__vantleApp.prefs.set('vantle:theme', 'dark'));
    // A frame between the two changes, or a slow machine's page sees only the net "light"
    // (no change at all on the desktop, which starts light) and never redraws.
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.click('.file-row:has-text("chart.html")');
    const frame = page.locator('iframe.view-frame');
    await frame.waitFor();
    // The page follows the app's theme, not the system's: it is asked for in the link.
    assert.match(await frame.getAttribute('src'), /\/view\/4102444800\.sig\/chart\.html\?theme=dark$/);
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-forms allow-popups allow-modals');
    await page.frameLocator('iframe.view-frame').locator('#viz:has-text("Served chart.html")').waitFor();
    await page.screenshot({ path: path.join(shots, `screens-${size}-html-file.png`) });
    await page.evaluate(() => window.__vantleApp.prefs.remove('vantle:theme'));
    await page.emulateMedia({ colorScheme: size === 'phone' ? 'light' : 'dark' });
    await page.emulateMedia({ colorScheme: size === 'phone' ? 'dark' : 'light' });
    await page.click('.file-view .link >> nth=0');

    // An image stands under the back link, not beside it.
    await page.click('.file-row:has-text("dot.png")');
    await page.waitForSelector('.preview-image');
    const [link, img] = await Promise.all(['.file-view > .link', '.preview-image'].map((q) => page.locator(q).first().boundingBox()));
    assert.ok(img.y >= link.y + link.height, JSON.stringify({ link, img }));
    await page.click('.file-view .link >> nth=0');

    // A binary file is not shown as text: it says so, with its size.
    await page.click('.file-row:has-text("random.dat")');
    await page.waitForSelector('.binary-file:has-text("cannot be previewed")');
    assert.match(await page.textContent('.binary-file'), /\(4\.9 KB\)/);
    assert.equal(await page.locator('.file-view pre').count(), 0);
    await page.screenshot({ path: path.join(shots, `screens-${size}-binary-file.png`) });
    await page.click('.file-view .link >> nth=0');

    // A CSV file is a table.
    await page.click('.file-row:has-text("data.csv")');
    await page.waitForSelector('.table-view th:has-text("city")');
    assert.equal(await page.locator('.table-view tbody tr').count(), 2);
    await assertReachable(page, 'the table view');
    await page.screenshot({ path: path.join(shots, `screens-${size}-csv-file.png`) });

    // The commit log answers (the API's logger once hid it).
    await page.click('.tabs >> text=History');
    await page.waitForSelector('text=No commits.');
    const tabs = await page.$$eval('.tabs button', (els) => els.map((e) => e.getBoundingClientRect().height));
    assert.ok(tabs.every((h) => h >= 44), JSON.stringify(tabs));
    await page.click('.tabs >> text=Changes');
    await page.waitForSelector('.diff-view');
    await readable(page, ['.diff-view .add', '.diff-view .del']);
    await page.emulateMedia({ colorScheme: size === 'phone' ? 'dark' : 'light' });
    await page.screenshot({ path: path.join(shots, `screens-${size}-diff.png`) });

    // The keyboard stays in the sheet.
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.sheet')), `focus left the sheet after ${i + 1} presses`);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.sheet', { state: 'detached' });

    // Settings: the build label and the empty state of the rate limits.
    if (size === 'phone') await page.click('[aria-label="Back to sessions"]');
    await page.click('[aria-label=Settings]');
    await page.waitForSelector('.build-label');
    assert.equal(await page.textContent('.build-label'), 'Build 2026-12-16 12:46');
    await page.waitForSelector('.rate-empty');
    await assertReachable(page, 'Settings');
    await page.screenshot({ path: path.join(shots, `screens-${size}-settings.png`) });
    await page.keyboard.press('Escape');
    assert.equal(await page.getAttribute('.conn-dot', 'aria-label'), 'Connection: connected');
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${size}: long names, an empty folder, file sizes under the pointer and the default model's efforts`, { timeout: kTest }, async () => {
    const { page, errors, context } = await openPage(viewport);
    // lines: how many lines of its own line height an element's text takes.
    const lines = (q) => page.$eval(q, (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
    const box = async (q) => { const b = await page.locator(q).boundingBox(); return { width: Math.round(b.width), height: Math.round(b.height) }; };
    // Claude's default model takes the efforts of the first model Claude lists.
    await page.click('text=New');
    const effort = '.sheet label:has-text("Effort") select';
    await page.waitForSelector(effort);
    assert.deepEqual(await page.$$eval(`${effort} option`, (os) => os.map((o) => o.value)), ['', 'low', 'medium', 'high']);
    await page.selectOption(effort, 'high');
    const name = `A session whose name is far too long to stand on one line of the sheet's title, ${size}`;
    await page.fill('.sheet input[type=text]', name);
    await page.click('text=Create session');
    await page.waitForSelector(`.conv-title:has-text("${name.slice(0, 40)}")`);
    const created = (await agent.requests()).filter((r) => r.path === '/v2/sessions' && r.method === 'POST').pop();
    assert.deepEqual([created.body.model, created.body.effort], ['', 'high']);
    await page.click('[aria-label="Session settings"]');
    await page.waitForSelector(effort);
    assert.equal(await page.inputValue(effort), 'high');
    await page.selectOption(effort, 'low');
    await until(async () => (await agent.requests()).some((r) => r.method === 'PATCH' && r.body?.effort === 'low'), 'the effort changed');

    // The files sheet's title is one line, cut, with the whole name to hover.
    await page.click('text=Files and changes');
    await page.waitForSelector('.file-row:has-text("chart.html")');
    assert.equal(await lines('.sheet-head h2'), 1);
    assert.equal(await page.getAttribute('.sheet-head h2', 'title'), name);

    // A file's size is readable on a row under the pointer and on the others.
    await page.hover('.file-row:has-text("random.dat")');
    await readable(page, ['.file-row:hover .muted', '.file-row:not(:hover) .muted']);
    await page.emulateMedia({ colorScheme: 'light' });

    // An empty folder says so.
    await page.click('.file-row:has-text("empty")');
    await page.waitForSelector('.files .muted:has-text("This folder is empty.")');
    await page.screenshot({ path: path.join(shots, `screens-${size}-empty-folder.png`) });
    await page.click('.file-row:has-text("..")');

    // A file with a long name: the back link keeps its chevron and its 44 px, the name is
    // one line, cut, whole in its title.
    const long = 'a-file-with-a-name-much-too-long-for-the-screen-of-any-phone-held-upright.txt';
    await page.click(`.file-row:has-text("${long}")`);
    await page.waitForSelector('.file-view pre');
    const back = '.file-view > .link';
    assert.deepEqual(await box(`${back} .icon`), { width: 14, height: 14 });
    const link = await box(back);
    assert.ok(link.width >= 44 && link.height >= 44 && link.height < 60, JSON.stringify(link));
    assert.equal(await lines(`${back} .back-name`), 1);
    assert.equal(await page.getAttribute(back, 'title'), long);
    await assertReachable(page, 'a file with a long name');
    await page.screenshot({ path: path.join(shots, `screens-${size}-long-file-name.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  });

  test(`${size}: a first visit says the sessions are loading until the agent's list comes`, { timeout: kTest }, async () => {
    const context = await newContext(browser, { viewport, ...device(viewport) });
    const page = await context.newPage();
    // The event stream is held back: the page is still connecting.
    const held = [];
    await page.route('**/v2/events?*', (r) => held.push(r));
    await page.goto(agent.base + '/');
    await page.waitForSelector('.session-list .empty');
    assert.equal(await page.textContent('.session-list .empty'), 'Loading sessions…');
    await page.screenshot({ path: path.join(shots, `screens-${size}-first-visit.png`) });
    await until(() => held.length > 0, 'the event stream asked for');
    for (const r of held.splice(0)) await r.continue();
    await page.waitForSelector('.session-item:has-text("Long history")');
    assert.equal(await page.locator('.session-list .empty').count(), 0);
    await context.close();
  });

  test(`${size}: an unreachable agent is named as such and leaves the forms usable`, { timeout: kTest }, async () => {
    const { page, errors, context } = await openPage(viewport);
    await page.route('**/v2/projects', (r) => r.abort());
    await page.route('**/v2/sessions', (r) => (r.request().method() === 'POST' ? r.abort() : r.continue()));
    await page.click('text=New');
    await page.waitForSelector('.sheet .error-text:has-text("Could not load the projects: agent unreachable")');
    await page.fill('.sheet input[type=text]', 'Never made');
    await page.click('text=Create session');
    await page.waitForSelector('.sheet .error-text:has-text("Could not create the session: agent unreachable")');
    await readable(page, ['.sheet .error-text']);
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await page.locator('.toast').count(), 0);
    assert.equal(await page.inputValue('.sheet input[type=text]'), 'Never made');
    await page.screenshot({ path: path.join(shots, `screens-${size}-unreachable.png`) });
    await page.keyboard.press('Escape');
    await page.unroute('**/v2/projects');
    await page.unroute('**/v2/sessions');

    await newSession(page, size, `Unreachable ${size}`);
    await page.route('**/v2/files?*', (r) => r.abort());
    await page.click('[aria-label="Session settings"]');
    await page.click('text=Files and changes');
    await page.waitForSelector('.error-text:has-text("Could not list the folder: agent unreachable")');
    await page.keyboard.press('Escape');

    // The warning colour is readable in both themes, on the banner and on "needs you".
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await agent.control({ offline: true });
      await page.waitForSelector('.conversation .banner.warn');
      const ratio = await contrast(page, '.conversation .banner.warn');
      assert.ok(ratio >= 4.5, `${scheme} banner ${ratio.toFixed(2)}`);
      await agent.control({ offline: false });
      await page.waitForSelector('.conversation .banner.warn', { state: 'detached' });
    }
    await send(page, 'please [[bash]]');
    await page.waitForSelector('.conv-bar .status-awaiting');
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      const ratio = await contrast(page, '.conv-bar .status-awaiting');
      assert.ok(ratio >= 4.5, `${scheme} "needs you" ${ratio.toFixed(2)}`);
    }
    await page.click('.prompt >> text=Deny');
    await page.waitForSelector('.msg.assistant:has-text("Done: deny")');
    assert.deepEqual(errors.filter((e) => !/EventSource|503/.test(e)), []);
    await context.close();
  });
}
