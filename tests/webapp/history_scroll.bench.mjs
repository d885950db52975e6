// Benchmark: a long conversation (2,157 messages of Markdown, code and tool calls unless given)
// scrolled up from its end with touch drags, at 390x844 with a phone's device scale of 3, in
// Debian's Chromium with its CPU slowed 4 times, against the fake agent. The drags are touch
// events sent through the DevTools protocol (Input.dispatchTouchEvent: a touch, moves of 25 px
// a frame down the screen, the lift), which the browser scrolls the list by as it does a
// finger's; its synthetic scroll gesture (Input.synthesizeScrollGesture) does not move a
// headless page's list. Those touch events reach the page's main thread (hit tests, input
// handling) where a phone's compositor takes a finger with no touch handler on the page, so
// "script" scrolls the list instead from the page, 25 px an animation frame, as a lighter
// bound: the cost of the rows alone.
// It gives, seen from the page, the frames dropped while the list scrolled (the animation
// frames' intervals longer than 1.5 frames of 60 Hz, each counting the frames it missed,
// against the frames the time had room for), the worst frame, and the browser's long tasks
// (50 ms and more); the same over the page at rest before, and how far the drags got.
//
//   node tests/webapp/history_scroll.bench.mjs [messages, 2157] [CPU slowdown, 4] [seconds of drags, 60] [touch|script, touch]
//
// VANTLE_BENCH_PROFILE=1 traces the scroll (Chromium's wide categories and a CPU profile,
// which slow it) and prints what its long tasks held: the trace's work by kind and the
// JavaScript functions with the most self time within them.
import path from 'node:path';
import os from 'node:os';
import fs from 'node:fs';
import { buildTree, startAgent, launchBrowser, newContext } from './support.mjs';
import { trace, selfTimes, profileSelf } from './trace.mjs';

const MESSAGES = Number(process.argv[2] || 2157);
const SLOWDOWN = Number(process.argv[3] || 4);
const SECONDS = Number(process.argv[4] || 60);
const SCRIPT = process.argv[5] === 'script';
const PROFILE = process.env.VANTLE_BENCH_PROFILE === '1';
const FRAME = 1000 / 60;
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'vantle-scroll-'));
await buildTree(out);
const agent = await startAgent(out);
const browser = await launchBrowser();
try {
  const s = await agent.control({ history: MESSAGES });
  const context = await newContext(browser, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, hasTouch: true, isMobile: true });
  await context.addInitScript(() => {
    localStorage.setItem('vantle:sound', 'off');
    window.__long = [];
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push([e.startTime, e.duration]); }).observe({ type: 'longtask', buffered: true });
    window.__frames = [];
    const tick = (t) => { window.__frames.push(t); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
  });
  const page = await context.newPage();
  await page.goto(`${agent.base}/?session=${encodeURIComponent(s.id)}`);
  await page.waitForSelector(`.msg:has-text("Now step ${MESSAGES % 2 ? MESSAGES : MESSAGES - 1}, please")`);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: SLOWDOWN });

  // The page's frames and long tasks between two marks of its clock.
  const mark = () => page.evaluate(() => performance.now());
  const seen = (from, to) => page.evaluate(([a, b, frame]) => {
    const f = window.__frames.filter((t) => t >= a && t <= b);
    let dropped = 0;
    let late = 0;
    let worst = 0;
    for (let i = 1; i < f.length; i++) {
      const d = f[i] - f[i - 1];
      worst = Math.max(worst, d);
      if (d > 1.5 * frame) { late++; dropped += Math.round(d / frame) - 1; }
    }
    const room = Math.max(1, Math.round((b - a) / frame));
    const long = window.__long.filter(([at]) => at >= a && at <= b).map(([, d]) => d);
    return { share: dropped / room, late, worst, long: long.length, longest: long.length ? Math.max(...long) : 0 };
  }, [from, to, FRAME]);

  await page.waitForTimeout(2000);
  const r0 = await mark();
  await page.waitForTimeout(5000);
  const rest = await seen(r0, await mark());

  const start = await page.evaluate(() => { const el = document.querySelector('.messages'); return el.scrollHeight - el.scrollTop; });
  // Off the end first, by a screenful from script (the list once pulled a slow drag's first
  // moves back to its end), the same start for every form of the list. No mouse over the
  // list: a desktop's hover hit tests after each scroll are not a phone's cost.
  await page.evaluate(() => document.querySelector('.messages').scrollBy(0, -600));
  const d0 = await mark();
  let top = false;
  const scroll = async () => {
    const end = Date.now() + SECONDS * 1000;
    if (SCRIPT) {
      await page.evaluate((ms) => new Promise((done) => {
        const el = document.querySelector('.messages');
        const stop = performance.now() + ms;
        const step = () => {
          el.scrollTop -= 25;
          if (performance.now() < stop && (el.scrollTop > 0 || el.querySelector('.older'))) requestAnimationFrame(step);
          else done();
        };
        requestAnimationFrame(step);
      }), SECONDS * 1000);
    }
    while (!SCRIPT && Date.now() < end && !top) {
      // A drag up the screen's middle, as a thumb does, the list moving down to older rows.
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: 195, y: 200 }] });
      for (let y = 225; y <= 700; y += 25) {
        await new Promise((r) => setTimeout(r, FRAME));
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: 195, y }] });
      }
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      top = await page.evaluate(() => document.querySelector('.messages').scrollTop === 0 && !document.querySelector('.messages .older'));
    }
  };
  if (PROFILE) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
    const t = await trace(cdp, scroll, true);
    const { profile } = await cdp.send('Profiler.stop');
    const long = t.events.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X' && e.dur >= 50_000).map((e) => [e.ts, e.ts + e.dur]);
    const kinds = new Map();
    for (const [a, b] of long) for (const [k, v] of selfTimes(t.events, a, b)) kinds.set(k, (kinds.get(k) || 0) + v);
    const row = ([k, v]) => `  ${v.toFixed(1).padStart(8)} ms  ${k}`;
    console.log(`${long.length} long tasks (${long.map(([a, b]) => ((b - a) / 1000).toFixed(0)).join(', ')} ms); their work by kind (self time):\n${[...kinds].sort((x, y) => y[1] - x[1]).slice(0, 20).map(row).join('\n')}`);
    // Each long task: what started it (the first event within it) and its three largest kinds.
    for (const [a, b] of long) {
      const first = t.events.find((e) => e.ph === 'X' && e.ts > a && e.ts < b && e.name !== 'ThreadControllerImpl::RunTask');
      console.log(`  ${((b - a) / 1000).toFixed(0)} ms from ${first?.name}: ${selfTimes(t.events, a, b).slice(0, 4).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ')}`);
    }
    console.log(`JavaScript self time within them:\n${profileSelf(profile, long).slice(0, 20).map(row).join('\n')}`);
  } else {
    await scroll();
  }
  const drags = await seen(d0, await mark());
  const reach = await page.evaluate(() => {
    const el = document.querySelector('.messages');
    return { px: el.scrollHeight - el.scrollTop, rows: el.querySelectorAll('.msg').length, nodes: document.getElementsByTagName('*').length };
  });
  const line = (x) => `${(100 * x.share).toFixed(1)} % of frames dropped (${x.late} late frames), worst frame ${x.worst.toFixed(0)} ms, ${x.long} long tasks${x.long ? ` (longest ${x.longest.toFixed(0)} ms)` : ''}`;
  console.log(`${MESSAGES} messages, CPU ${SLOWDOWN}x slower, device scale 3: ${SECONDS} s of ${SCRIPT ? 'scrolling up the list from script' : 'touch drags up the list'}: ${line(drags)} ` +
    `(targets: under 5 % dropped, no task over 100 ms); at rest before: ${line(rest)}; ` +
    `scrolled ${((reach.px - start) / 1000).toFixed(0)}k px${top ? ' to the top' : ''}, ${reach.rows} message rows and ${reach.nodes} elements in the page then; ` +
    `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  // The figures of the earlier forms of the list (docs/performance.md) on this benchmark's
  // defaults, at load averages of 11 to 35.
  if (MESSAGES === 2157 && SLOWDOWN === 4 && SECONDS === 60) {
    console.log(SCRIPT ? 'before (60 rows at a time): 12.3 % to 22.1 % dropped, worst frame 450 to 767 ms, longest task 372 to 428 ms; after: 11.1 % to 20.3 %, 167 ms, 144 to 155 ms'
      : 'before (60 rows at a time): 28.7 % to 30.3 % dropped, worst frame 250 to 400 ms, longest task 241 to 389 ms; four rows a step from the scroll event: 13.7 % to 25.6 %, 83 to 1,200 ms, 24 to 38 long tasks, longest 67 to 780 ms; two rows a step, in a task of its own: 11.8 % to 20.4 %, 67 to 133 ms, 2 to 11 long tasks, longest 56 to 102 ms');
  }
  await context.close();
} finally {
  await browser.close();
  agent.child.kill('SIGTERM');
  fs.rmSync(out, { recursive: true, force: true });
}
