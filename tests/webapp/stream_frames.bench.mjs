// Benchmark: frames the page drops while a reply streams into a session with a 2,000-message
// history, at 390x844 in Debian's Chromium against the fake agent. A frame counts as dropped
// when the gap between two animation frames is a whole frame (16.7 ms) or more longer than
// one; Chromium's long-animation-frame entries (over 50 ms) are counted beside it.
//
//   VANTLE_NPM_MODULES=.tools/npm/node_modules node tests/webapp/stream_frames.bench.mjs
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { buildTree, startAgent, launchBrowser } from './support.mjs';

const out = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-frames-'));
await buildTree(out);
const agent = await startAgent(out);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 1, hasTouch: true });
  // No chime at the turn's end: this headless browser has no audio device, and making the
  // chime's AudioContext holds its main thread for seconds, which is not the stream's cost.
  await context.addInitScript(() => localStorage.setItem('vantle:sound', 'off'));
  const page = await context.newPage();
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  await page.waitForTimeout(500);
  await page.evaluate(() => {
    const w = window;
    w.__frames = [];
    w.__long = 0;
    try { new PerformanceObserver((l) => { w.__long += l.getEntries().length; }).observe({ type: 'long-animation-frame' }); } catch { w.__long = -1; }
    const tick = (t) => { w.__frames.push(t); if (!w.__stop) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await page.fill('textarea[aria-label=Message]', 'a [[long]] one');
  await page.click('[aria-label=Send]');
  await page.waitForSelector('.msg.assistant:has-text("Line 80 of a long reply")', { timeout: 60000 });
  const r = await page.evaluate(() => {
    window.__stop = true;
    const f = window.__frames;
    let dropped = 0;
    for (let i = 1; i < f.length; i++) dropped += Math.max(0, Math.round((f[i] - f[i - 1]) / (1000 / 60)) - 1);
    return { frames: f.length, dropped, ms: f[f.length - 1] - f[0], long: window.__long };
  });
  console.log(`stream of 80 lines over ${Math.round(r.ms)} ms: ${r.frames} frames drawn, ${r.dropped} dropped ` +
    `(${((100 * r.dropped) / (r.frames + r.dropped)).toFixed(1)} %), ${r.long} long animation frames; ` +
    `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  await context.close();
} finally {
  await browser.close();
  agent.child.kill('SIGTERM');
  fs.rmSync(out, { recursive: true, force: true });
}
