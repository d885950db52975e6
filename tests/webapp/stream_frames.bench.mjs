// Benchmark: a reply streamed into a session with a 2,000-message history, at 390x844 in
// Debian's Chromium with its CPU slowed 4 times (a phone), against the fake agent. The turn
// first runs 200 tool calls (so the live part holds 200 messages) and asks for a permission;
// once it is allowed, 80 lines stream 20 ms apart.
// It gives the main thread's cost per text delta (the app's handling of the event alone, and
// all the work of the page's main thread from the first line's delta to the last, less what
// it does idle, per delta, from a trace of that thread's tasks) and the frames dropped while
// the lines streamed (the 60 Hz frames the time had room for, less the animation frames
// drawn). The trace's tasks are the thread's own time; the browser's task-time metric
// counts far more than that under CPU slowdown (half of an idle page's time).
//
// The page is waited on by polling a flag its event hook sets, a few times a second: a wait
// for a selector tests the page's text at every frame, which is work the app does not do.
//
//   node tests/webapp/stream_frames.bench.mjs [CPU slowdown, 4 unless given]
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { buildTree, startAgent, launchBrowser, newContext } from './support.mjs';

const SLOWDOWN = Number(process.argv[2] || 4);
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
  // trace runs fn with the page's main thread traced, and gives that thread's tasks
  // ([start, end] in µs) and its "vantle-line" marks.
  const trace = async (fn) => {
    const events = [];
    const collect = (d) => events.push(...d.value);
    cdp.on('Tracing.dataCollected', collect);
    await cdp.send('Tracing.start', { categories: 'toplevel,devtools.timeline', transferMode: 'ReportEvents' });
    await fn();
    const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
    await cdp.send('Tracing.end');
    await done;
    cdp.off('Tracing.dataCollected', collect);
    const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
    const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
    return {
      tasks: mine.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X').map((e) => [e.ts, e.ts + e.dur, e.tdur ?? e.dur]),
      marks: mine.filter((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'vantle-line').map((e) => e.ts).sort((a, b) => a - b),
    };
  };
  // busy: the thread's task time within [from, to] (µs), in ms; cpu: the thread's own CPU
  // time in those tasks (a task cut by a bound counts in proportion).
  const busy = (tasks, from, to) => tasks.reduce((a, [s, e]) => a + Math.max(0, Math.min(e, to) - Math.max(s, from)), 0) / 1000;
  const cpu = (tasks, from, to) => tasks.reduce((a, [s, e, c]) => a + (e > s ? (c * Math.max(0, Math.min(e, to) - Math.max(s, from))) / (e - s) : 0), 0) / 1000;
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
      if (text === null) return;
      const line = text.startsWith('Line ');
      w.__deltas.push({ t: t0, ms: performance.now() - t0, line, last: text.startsWith('Line 80 ') });
      if (line) console.timeStamp('vantle-line');
    };
    w.__frames = [];
    const tick = (t) => { w.__frames.push(t); if (!w.__stop) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  // What the main thread does idle, over two seconds of the page at rest, before the turn:
  // once the permission is asked, the waiting tool call's dot pulses, and an animated
  // element is styled again at every frame, which the stream (the call answered) does not
  // do. Taken then, the baseline counted that animation off the stream's cost.
  const t0 = Date.now();
  const rest = await trace(() => page.evaluate(() => new Promise((r) => setTimeout(r, 2000))));
  const idleMs = Date.now() - t0;
  const idle = busy(rest.tasks, 0, Infinity) / idleMs;
  const idleCpu = cpu(rest.tasks, 0, Infinity) / idleMs;
  await page.fill('textarea[aria-label=Message]', 'a [[steps]] [[bash]] [[long]] one');
  await page.click('[aria-label=Send]');
  await page.waitForSelector('.prompt:has-text("Allow Bash?")');
  const polling = { polling: 250 };
  const run = await trace(async () => {
    await page.click('.prompt >> text=Allow >> nth=-1');
    await page.waitForFunction(() => window.__deltas.some((x) => x.last), null, polling);
  });
  const [first, last] = [run.marks[0], run.marks[run.marks.length - 1]];
  const spanMs = (last - first) / 1000;
  const streamBusy = busy(run.tasks, first, last);
  const streamCpu = cpu(run.tasks, first, last);
  await page.waitForFunction(() => [...document.querySelectorAll('.msg.assistant')].some((m) => m.textContent.includes('Line 80 of a long reply')), null, polling);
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
  const perDelta = (streamBusy - idle * spanMs) / Math.max(1, run.marks.length - 1);
  const cpuPerDelta = (streamCpu - idleCpu * spanMs) / Math.max(1, run.marks.length - 1);
  // The page's clock has a coarse step: the mean of many deltas is the figure, not one.
  const mean = r.handle.reduce((a, b) => a + b, 0) / r.handle.length;
  console.log(`CPU ${SLOWDOWN}x slower, 200 tool calls then ${r.lines} lines streamed over ${Math.round(r.ms)} ms: ` +
    `handling a delta ${mean.toFixed(2)} ms on average, worst ${Math.max(...r.handle).toFixed(1)} ms; ` +
    `main thread ${perDelta.toFixed(2)} ms a delta (${((100 * streamBusy) / spanMs).toFixed(0)} % busy, idle ${(idle * 100).toFixed(0)} %; target under 1 ms), of it the thread's own CPU time ${cpuPerDelta.toFixed(2)} ms; ` +
    `${r.frames} frames drawn, ${r.dropped} dropped (${((100 * r.dropped) / (r.frames + r.dropped)).toFixed(1)} %, target under 5 %); ` +
    `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  await context.close();
} finally {
  await browser.close();
  agent.child.kill('SIGTERM');
  fs.rmSync(out, { recursive: true, force: true });
}
