// webapp_speed.mjs: the web app's size and speed in Chromium on loopback, against the fake
// agent (tests/fakes/fake_agent.js): the minified size of js/bundle.js (and of the chunks it
// loads when needed), navigation to the session list, opening a session whose 2,000 messages
// are cached, and the time from a "stream" event's arrival to its text on screen. Prints one
// line per figure.
//
// Usage: node bench/webapp_speed.mjs [out folder]  (VANTLE_NPM_MODULES as for the tests)
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { repo, buildTree, startAgent, launchBrowser } from '../tests/webapp/support.mjs';

const out = path.resolve(process.argv[2] || path.join(repo, 'build/webapp-bench'));
const RUNS = 11;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Stamps each streamed text delta as it arrives, then watches the frames until it shows.
const probe = () => {
  window.__listShown = 0;
  const obs = new MutationObserver(() => {
    if (!window.__listShown && document.querySelector('.session-item')) {
      obs.disconnect();
      requestAnimationFrame(() => { window.__listShown = performance.now(); });
    }
  });
  obs.observe(document, { childList: true, subtree: true });
  window.__streamLags = [];
  window.__streamPending = 0;
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener('stream', (e) => {
        const d = JSON.parse(e.data).data;
        const text = d?.event?.delta?.text;
        if (!text || !text.trim()) return;
        const t0 = performance.now();
        const want = text.trim();
        let frames = 0;
        window.__streamPending++;
        const check = () => {
          frames++;
          // The newest reply, streaming or (the turn over meanwhile) finished.
          const rows = document.querySelectorAll('.msg.assistant');
          const last = rows[rows.length - 1];
          if (last && last.textContent.includes(want)) {
            window.__streamLags.push({ ms: performance.now() - t0, frames });
            window.__streamPending--;
          } else if (frames < 120) requestAnimationFrame(check);
          else window.__streamPending--;
        };
        requestAnimationFrame(check);
      });
    }
  };
};

await buildTree(out);
const bundle = fs.readFileSync(path.join(out, 'tree/js/bundle.js'));
const chunkDir = path.join(out, 'tree/js/chunks');
const chunks = fs.existsSync(chunkDir) ? fs.readdirSync(chunkDir).map((f) => fs.statSync(path.join(chunkDir, f)).size) : [];
console.log(`bundle.js: ${(bundle.length / 1024).toFixed(1)} KB minified, ${(zlib.gzipSync(bundle).length / 1024).toFixed(1)} KB gzip; ` +
  `${chunks.length} chunks loaded when needed, ${(chunks.reduce((a, b) => a + b, 0) / 1024).toFixed(1)} KB`);
const agent = await startAgent(out);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(probe);
  const page = await context.newPage();

  const listTimes = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(agent.base + '/');
    await page.waitForSelector('.session-item');
    listTimes.push(await page.evaluate(() => new Promise((resolve) => {
      const wait = () => (window.__listShown ? resolve(window.__listShown) : setTimeout(wait, 10));
      wait();
    })));
  }
  console.log(`navigation to session list: first load ${listTimes[0].toFixed(0)} ms, then median ${median(listTimes.slice(1)).toFixed(0)} ms (${RUNS - 1} loads)`);

  // Open once to fill the cache, then measure opens from the cache.
  const long = '.session-item:has-text("Long history")';
  await page.click(long);
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const openTimes = [];
  let domRows = 0;
  for (let i = 0; i < RUNS; i++) {
    await page.goto(agent.base + '/');
    await page.waitForSelector(long);
    await page.waitForFunction(() => window.__vantleApp?.conversations.history);
    await page.evaluate(() => window.__vantleApp.sessions.close());
    await page.waitForSelector('.placeholder');
    const ms = await page.evaluate((sel) => new Promise((resolve) => {
      const t0 = performance.now();
      const el = [...document.querySelectorAll('.session-item')].find((b) => b.textContent.includes('Long history'));
      const obs = new MutationObserver(() => {
        if (document.querySelector('.msg')) {
          obs.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - t0));
        }
      });
      obs.observe(document.body, { childList: true, subtree: true });
      el.click();
    }), long);
    openTimes.push(ms);
    domRows = await page.locator('.msg').count();
  }
  console.log(`open a session with 2,000 cached messages: median ${median(openTimes).toFixed(0)} ms to first paint, ${domRows} rows in the page`);

  await page.click('text=New');
  await page.click('text=Create session');
  await page.waitForSelector('textarea[aria-label=Message]');
  await page.fill('textarea[aria-label=Message]', 'hello');
  await page.click('[aria-label=Send]');
  await page.waitForSelector('.msg-footer');
  await page.waitForFunction(() => window.__streamPending === 0);
  const lags = await page.evaluate(() => window.__streamLags);
  const ms = lags.map((l) => l.ms);
  console.log(`stream event to text on screen: median ${median(ms).toFixed(1)} ms, worst ${Math.max(...ms).toFixed(1)} ms, ${lags.filter((l) => l.frames <= 1).length}/${lags.length} within the next frame`);
  await context.close();
} finally {
  await browser.close();
  agent.child.kill('SIGTERM');
}
