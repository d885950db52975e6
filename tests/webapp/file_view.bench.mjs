// Benchmark: a large source file opened in the files sheet, at 390x844 with a phone's device
// scale of 3 and touch, in Debian's Chromium with its CPU slowed 4 times, against the fake
// agent's big.js (10,000 lines of JavaScript unless given). It gives the time from the tap
// to the file's first lines on screen, to the whole file highlighted (if it is), the longest task of
// the main thread in between (the browser's long-task entries, 50 ms and more) and how many
// elements the page holds then.
//
//   node tests/webapp/file_view.bench.mjs [lines, 10000 unless given] [CPU slowdown, 4 unless given]
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { buildTree, startAgent, launchBrowser, newContext } from './support.mjs';

const LINES = Number(process.argv[2] || 10000);
const SLOWDOWN = Number(process.argv[3] || 4);
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-file-view-'));
await buildTree(out);
const agent = await startAgent(out);
const browser = await launchBrowser();
await agent.control({ bigFile: LINES });
const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name: 'Big file' });

const context = await newContext(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, hasTouch: true });
const page = await context.newPage();
await page.addInitScript(() => {
  window.__long = [];
  new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); }).observe({ type: 'longtask', buffered: true });
});
await page.goto(`${agent.base}/?session=${encodeURIComponent(s.id)}`);
await page.waitForSelector('.conv-title:has-text("Big file")');
await page.click('[aria-label="Session settings"]');
await page.click('text=Files and changes');
await page.waitForSelector('.file-row:has-text("big.js")');
const cdp = await context.newCDPSession(page);
await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
// The tap, then the first frame with code on screen and the first with every line
// highlighted, seen from the page: a check once a frame, cheap against what is measured.
const t = await page.evaluate(() => new Promise((done) => {
  const row = [...document.querySelectorAll('.file-row')].find((b) => b.textContent.includes('big.js'));
  const from = performance.now();
  window.__long = [];
  let shown = 0;
  const look = () => {
    const code = document.querySelector('.file-view pre code, .file-view .code-view');
    if (!shown && code && code.getBoundingClientRect().height > 0 && code.textContent.length > 0) shown = performance.now() - from;
    const whole = document.querySelector('.file-view .code-view[data-highlighted]') || (code && code.querySelector('.hljs-keyword') && !document.querySelector('.file-view .code-view[data-slices]'));
    // A file the page does not highlight at all is seen for 30 s more.
    const given = shown && performance.now() - from > shown + 30000;
    if (shown && (whole || given)) {
      done({ shown, highlighted: whole ? performance.now() - from : 0, long: window.__long.filter(([at]) => at >= from).map(([, d]) => d), nodes: document.getElementsByTagName('*').length });
      return;
    }
    requestAnimationFrame(look);
  };
  row.click();
  requestAnimationFrame(look);
}));
if (process.env.VANTLE_BENCH_TASKS) console.log(t.long.map((d) => d.toFixed(0)).join(" "));
const max = t.long.length ? Math.max(...t.long) : 0;
console.log(`${LINES} lines, CPU ${SLOWDOWN}x slower, device scale 3: first lines on screen ${t.shown.toFixed(0)} ms after the tap, ` +
  `${t.highlighted ? `all highlighted ${t.highlighted.toFixed(0)} ms` : 'never highlighted'}; ${t.long.length} long tasks, the longest ${max.toFixed(0)} ms (target under 200 ms); ${t.nodes} elements`);
await browser.close();
agent.child.kill('SIGTERM');
fs.rmSync(out, { recursive: true, force: true });
