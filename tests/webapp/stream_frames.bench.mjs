// Benchmark: a reply streamed line by line, 50 deltas a second, at 390x844 with a phone's
// device scale of 3 and touch, in Debian's Chromium with its CPU slowed 4 times, against the
// fake agent, in two states of the conversation: an empty session, and a session whose
// 2,000 messages are all in the browser's cache, the page reloaded (so the list holds its
// first page of rows, as a user who comes back finds it).
// It gives the main thread's cost per text delta (the app's handling of the event alone, and
// all the work of the page's main thread from the first line's delta to the last, less what
// it does idle, per delta, from a trace of that thread's tasks) and the frames dropped while
// the lines streamed in a second, untraced stream (the 60 Hz frames the time had room for,
// less the animation frames drawn). The trace's tasks are the thread's own time; the
// browser's task-time metric counts far more than that under CPU slowdown (half of an idle
// page's time).
//
// The page is waited on by polling a flag its event hook sets, a few times a second: a wait
// for a selector tests the page's text at every frame, which is work the app does not do.
//
//   node tests/webapp/stream_frames.bench.mjs [CPU slowdown, 4 unless given] [empty|cached, both unless given]
//
// VANTLE_BENCH_PROFILE=1 adds a third, profiled stream per state and prints where its main
// thread's time went: the trace's top-level kinds of work (script, style, layout, paint...)
// and the JavaScript functions with the most self time, with Chromium's frame reporter's
// count of the frames presented and dropped in that stream (the profiling slows it).
// VANTLE_BENCH_DUMP=<prefix> also writes that stream's trace and profile to <prefix>-<state>.json.
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { buildTree, startAgent, launchBrowser, newContext } from './support.mjs';
import { trace, selfTimes, profileSelf } from './trace.mjs';

const SLOWDOWN = Number(process.argv[2] || 4);
const PROFILE = process.env.VANTLE_BENCH_PROFILE === '1';
const STATES = process.argv[3] ? [process.argv[3]] : ['empty', 'cached'];
// 250 lines 20 ms apart: a five-second stream, about 300 frames.
const LINES = 250;
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-frames-'));
await buildTree(out);
const agent = await startAgent(out);
const browser = await launchBrowser();

// busy: the thread's task time within [from, to] (µs), in ms; cpu: the thread's own CPU
// time in those tasks (a task cut by a bound counts in proportion).
const busy = (tasks, from, to) => tasks.reduce((a, [s, e]) => a + Math.max(0, Math.min(e, to) - Math.max(s, from)), 0) / 1000;
const cpu = (tasks, from, to) => tasks.reduce((a, [s, e, c]) => a + (e > s ? (c * Math.max(0, Math.min(e, to) - Math.max(s, from))) / (e - s) : 0), 0) / 1000;
const polling = { polling: 250 };

// open gives the page with the session of that state open.
async function open(context, state) {
  const page = await context.newPage();
  await page.goto(agent.base + '/');
  if (state === 'empty') {
    const s = await agent.api('POST', '/v2/sessions', { project: 'demo', name: `Frames ${Date.now()}` });
    await page.click(`.session-item:has-text("${s.name}")`);
    await page.waitForSelector('.empty-conv');
    return { page, id: s.id };
  }
  await page.click('.session-item:has-text("Long history")');
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const id = await page.evaluate(() => window.__vantleApp.sessions.state.activeId);
  // Every older page fetched and saved, then the page reloaded: the history comes from the cache.
  await page.evaluate(async (sid) => {
    const app = window.__vantleApp;
    while (app.conversations.history.state(sid).messages.size < 2000) {
      const r = await app.conversations.loadOlder(sid);
      if (!r || !r.ok || !r.hasMore) break;
    }
  }, id);
  await page.reload();
  await page.waitForSelector('.msg:has-text("Answer 2000")');
  const cached = await page.evaluate((sid) => window.__vantleApp.conversations.history.state(sid).messages.size, id);
  if (cached < 2000) throw new Error(`only ${cached} messages cached`);
  return { page, id };
}

// stream streams the reply into a fresh page of that state, traced or not, and gives what
// the page saw (frames drawn and dropped while the lines streamed, the app's handling of
// each delta) and, traced, the trace's figures.
async function stream(state, traced, profiled = false) {
  const context = await newContext(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, hasTouch: true });
  // No chime at the turn's end: this headless browser has no audio device, and making the
  // chime's AudioContext holds its main thread for seconds, which is not the stream's cost.
  await context.addInitScript(() => localStorage.setItem('vantle:sound', 'off'));
  const { page, id } = await open(context, state);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });
  const nodes = await page.evaluate(() => document.querySelectorAll('*').length);
  await page.evaluate((last) => {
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
      w.__deltas.push({ t: t0, ms: performance.now() - t0, line, last: text.startsWith(last) });
      if (line) console.timeStamp('vantle-line');
    };
    w.__frames = [];
    const tick = (t) => { w.__frames.push(t); if (!w.__stop) requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  }, `Line ${LINES} `);
  const untraced = async (fn) => { await fn(); return null; };
  const profiledTrace = async (fn) => {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
    const t = await trace(cdp, fn, true);
    t.profile = (await cdp.send('Profiler.stop')).profile;
    return t;
  };
  const traceOr = profiled ? profiledTrace : traced ? (fn) => trace(cdp, fn) : untraced;
  // What the main thread does idle, over two seconds of the page at rest before the turn
  // (nothing animating, as nothing animates while text streams).
  const t0 = Date.now();
  const rest = await traceOr(() => page.evaluate(() => new Promise((r) => {
    window.__rest = [performance.now()];
    setTimeout(() => { window.__rest.push(performance.now()); r(); }, 2000);
  })));
  const idleMs = Date.now() - t0;
  // The mouse away from the list: a desktop's hit tests are not a phone's cost.
  await page.mouse.move(0, 0);
  const streamed = await traceOr(async () => {
    await page.fill('textarea[aria-label=Message]', 'a [[long]] [[until-stopped]] one');
    await page.click('[aria-label=Send]');
    await page.waitForFunction(() => window.__deltas.some((x) => x.last), null, polling);
  });
  await agent.api('POST', `/v2/sessions/${id}/stop`);
  const seen = await page.evaluate(() => {
    window.__stop = true;
    const all = window.__deltas.filter((x) => x.line);
    const lines = all.slice(0, all.findIndex((x) => x.last) + 1);
    const [start, end] = [lines[0].t, lines[lines.length - 1].t];
    const f = window.__frames.filter((t) => t >= start && t <= end);
    // A main thread held the whole time draws no frame at all: what counts is how many frames
    // the time had room for.
    const dropped = Math.max(0, Math.round((end - start) / (1000 / 60)) - f.length);
    // The same count over the page at rest before the turn: what the page drops with
    // nothing to do, which the stream's figure includes.
    const [r0, r1] = window.__rest;
    const idleFrames = window.__frames.filter((t) => t >= r0 && t <= r1).length;
    const idleDropped = Math.max(0, Math.round((r1 - r0) / (1000 / 60)) - idleFrames);
    return { frames: f.length, dropped, idleFrames, idleDropped, ms: end - start, handle: lines.map((x) => x.ms), lines: lines.length };
  });
  await context.close();
  if (!traced) return { seen, nodes };
  const [first, last] = [streamed.marks[0], streamed.marks[streamed.marks.length - 1]];
  if (profiled) {
    const n = streamed.marks.length;
    const row = ([k, v]) => `  ${(v / n).toFixed(3).padStart(7)} ms a delta  ${k}`;
    console.log(`${state}: the trace's work by kind (self time), ${n} deltas:\n${selfTimes(streamed.events, first, last).slice(0, 18).map(row).join('\n')}`);
    // Chromium's own account of the frames (its frame reporter): presented, dropped, or
    // with nothing to update.
    const states = {};
    for (const e of streamed.frames.filter((x) => x.ts >= first && x.ts <= last)) {
      const k = (e.args?.frame_reporter?.state || 'unknown').replace(/^STATE_/, '').toLowerCase();
      states[k] = (states[k] || 0) + 1;
    }
    console.log(`${state}: the frame reporter's frames while the lines streamed (profiled): ${JSON.stringify(states)}`);
    if (process.env.VANTLE_BENCH_DUMP) fs.writeFileSync(`${process.env.VANTLE_BENCH_DUMP}-${state}.json`, JSON.stringify({ first, last, events: streamed.events, profile: streamed.profile, frames: streamed.frames }));
    console.log(`${state}: JavaScript self time, whole stream:\n${profileSelf(streamed.profile).slice(0, 25).map(row).join('\n')}`);
    return null;
  }
  const spanMs = (last - first) / 1000;
  const idle = busy(rest.tasks, 0, Infinity) / idleMs;
  const idleCpu = cpu(rest.tasks, 0, Infinity) / idleMs;
  const deltas = Math.max(1, streamed.marks.length - 1);
  return {
    seen, nodes, idle,
    busy: busy(streamed.tasks, first, last) / spanMs,
    perDelta: (busy(streamed.tasks, first, last) - idle * spanMs) / deltas,
    cpuPerDelta: (cpu(streamed.tasks, first, last) - idleCpu * spanMs) / deltas,
  };
}

// run measures one state: the main thread's cost from a traced stream, the frames from an
// untraced one (tracing costs the thread time of its own, which would drop frames the page
// does not drop).
async function run(state) {
  const t = await stream(state, true);
  const { seen: f } = await stream(state, false);
  if (PROFILE) await stream(state, true, true);
  // The page's clock has a coarse step: the mean of many deltas is the figure, not one.
  const mean = t.seen.handle.reduce((a, b) => a + b, 0) / t.seen.handle.length;
  const label = state === 'empty' ? 'empty session' : '2,000 cached messages after a reload';
  const rate = (x) => ((1000 * (x.lines - 1)) / x.ms).toFixed(0);
  console.log(`${label} (${t.nodes} elements), CPU ${SLOWDOWN}x slower, device scale 3, ${t.seen.lines} lines at ${rate(t.seen)} a second (traced) and ${rate(f)} (not): ` +
    `handling a delta ${mean.toFixed(2)} ms on average, worst ${Math.max(...t.seen.handle).toFixed(1)} ms; ` +
    `main thread ${t.perDelta.toFixed(2)} ms a delta (${(100 * t.busy).toFixed(0)} % busy, idle ${(t.idle * 100).toFixed(0)} %), of it the thread's own CPU time ${t.cpuPerDelta.toFixed(2)} ms; ` +
    `untraced ${f.frames} frames drawn, ${f.dropped} dropped (${((100 * f.dropped) / (f.frames + f.dropped)).toFixed(1)} %, target under 5 %; at rest before the turn ${((100 * f.idleDropped) / (f.idleFrames + f.idleDropped)).toFixed(1)} %); ` +
    `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  return t.perDelta;
}

try {
  const perDelta = {};
  for (const state of STATES) perDelta[state] = await run(state);
  if (perDelta.empty && perDelta.cached) {
    console.log(`main thread a delta with 2,000 cached messages: ${((100 * perDelta.cached) / perDelta.empty).toFixed(0)} % of the empty session's (target within 120 %)`);
  }
} finally {
  await browser.close();
  agent.child.kill('SIGTERM');
  fs.rmSync(out, { recursive: true, force: true });
}
