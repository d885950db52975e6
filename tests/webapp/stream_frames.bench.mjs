// Benchmark: a reply streamed into a session with a 2,000-message history, at 390x844 in
// Debian's Chromium with its CPU slowed 4 times (a phone), against the fake agent. The turn
// first runs 200 tool calls (so the live part holds 200 messages) and asks for a permission;
// once it is allowed, 80 lines stream 20 ms apart.
// It gives the main thread's cost per text delta (the app's handling of the event alone, and
// all the main thread's work while the lines streamed, less what it does idle, per delta)
// and the frames dropped while the lines streamed (the 60 Hz frames the time had room for,
// less the animation frames drawn).
//
//   VANTLE_NPM_MODULES=.tools/npm/node_modules node tests/webapp/stream_frames.bench.mjs
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { buildTree, startAgent, launchBrowser, newContext } from './support.mjs';

const SLOWDOWN = 4;
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-frames-'));
await buildTree(out);
const agent = await startAgent(out);
const browser = await launchBrowser();
try {
  const context = await newContext(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 1, hasTouch: true });
  // No chime at the turn's end: this headless browser has no audio device, and making the
  // chime's AudioContext holds its main thread for seconds, which is not the stream's cost.
  await context.addInitScript(() => localStorage.setItem('vantle:sound', 'off'));
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
  await cdp.send('Performance.enable');
  const busyMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  await page.goto(agent.base + '/');
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  await page.evaluate(() => {
    const w = window;
    const app = w.__vantleApp;
    const handle = app.onEvent.bind(app);
    w.__deltas = [];
    app.onEvent = (name, d) => {
      const t0 = performance.now();
      handle(name, d);
      const text = name === 'stream' && d?.data?.event?.delta?.type === 'text_delta' ? d.data.event.delta.text : null;
      if (text !== null) w.__deltas.push({ t: t0, ms: performance.now() - t0, line: text.startsWith('Line ') });
    };
    w.__frames = [];
    const tick = (t) => { w.__frames.push(t); if (!w.__stop) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  await page.fill('textarea[aria-label=Message]', 'a [[steps]] [[bash]] [[long]] one');
  await page.click('[aria-label=Send]');
  await page.waitForSelector('.prompt:has-text("Allow Bash?")');
  // What the main thread does idle, over two seconds of the page at rest.
  const idle0 = [await busyMs(), Date.now()];
  await page.evaluate(() => new Promise((r) => setTimeout(r, 2000)));
  const idle = (await busyMs() - idle0[0]) / (Date.now() - idle0[1]);
  await page.click('.prompt >> text=Allow >> nth=-1');
  await page.waitForSelector('.msg.assistant:has-text("Line 1 of a long reply")');
  const from = [await busyMs(), Date.now(), await page.evaluate(() => window.__deltas.length)];
  await page.waitForSelector('.msg.assistant:has-text("Line 80 of a long reply")');
  const to = [await busyMs(), Date.now(), await page.evaluate(() => window.__deltas.length)];
  const r = await page.evaluate(() => {
    window.__stop = true;
    const lines = window.__deltas.filter((x) => x.line);
    const [start, end] = [lines[0].t, lines[lines.length - 1].t];
    const f = window.__frames.filter((t) => t >= start && t <= end);
    // A main thread held the whole time draws no frame at all: what counts is how many frames
    // the time had room for.
    const dropped = Math.max(0, Math.round((end - start) / (1000 / 60)) - f.length);
    return { frames: f.length, dropped, ms: end - start, handle: lines.map((x) => x.ms), lines: lines.length };
  });
  const perDelta = (to[0] - from[0] - idle * (to[1] - from[1])) / Math.max(1, to[2] - from[2]);
  // The page's clock has a coarse step: the mean of many deltas is the figure, not one.
  const mean = r.handle.reduce((a, b) => a + b, 0) / r.handle.length;
  console.log(`CPU ${SLOWDOWN}x slower, 200 tool calls then ${r.lines} lines streamed over ${Math.round(r.ms)} ms: ` +
    `handling a delta ${mean.toFixed(2)} ms on average, worst ${Math.max(...r.handle).toFixed(1)} ms; ` +
    `main thread ${perDelta.toFixed(2)} ms a delta (${((to[0] - from[0]) / (to[1] - from[1]) * 100).toFixed(0)} % busy, idle ${(idle * 100).toFixed(0)} %; target under 1 ms); ` +
    `${r.frames} frames drawn, ${r.dropped} dropped (${((100 * r.dropped) / (r.frames + r.dropped)).toFixed(1)} %, target under 5 %); ` +
    `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  await context.close();
} finally {
  await browser.close();
  agent.child.kill('SIGTERM');
  fs.rmSync(out, { recursive: true, force: true });
}
