// What the web app's benchmarks read of a Chromium trace (the DevTools protocol's Tracing and
// Profiler domains): the page's main thread's tasks and where their time went.

// trace runs fn with the page's main thread traced, and gives that thread's tasks
// ([start, end, thread time] in µs) and its "vantle-line" marks.
export async function trace(cdp, fn, wide = false) {
  const events = [];
  const collect = (d) => events.push(...d.value);
  cdp.on('Tracing.dataCollected', collect);
  await cdp.send('Tracing.start', { categories: wide ? 'toplevel,devtools.timeline,disabled-by-default-devtools.timeline,blink,cc,v8,loading,devtools.timeline.frame' : 'toplevel,devtools.timeline', transferMode: 'ReportEvents' });
  await fn();
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.end');
  await done;
  cdp.off('Tracing.dataCollected', collect);
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  const mine = events.filter((e) => e.pid === main.pid && e.tid === main.tid);
  return {
    events: mine,
    frames: events.filter((e) => e.pid === main.pid && e.name === 'PipelineReporter' && e.ph === 'b'),
    tasks: mine.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ph === 'X').map((e) => [e.ts, e.ts + e.dur, e.tdur ?? e.dur]),
    marks: mine.filter((e) => e.name === 'TimeStamp' && e.args?.data?.message === 'vantle-line').map((e) => e.ts).sort((a, b) => a - b),
  };
}

// selfTimes gives, per name, the self time (ms) of the complete events within [from, to]
// (their own duration less that of the events nested in them), the largest first.
export function selfTimes(events, from, to) {
  const xs = events.filter((e) => e.ph === 'X' && e.dur !== undefined && e.ts >= from && e.ts <= to).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  for (const e of xs) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) || 0) - e.dur);
    self.set(e.name, (self.get(e.name) || 0) + e.dur);
    stack.push(e);
  }
  return [...self].map(([k, v]) => [k, v / 1000]).sort((a, b) => b[1] - a[1]);
}

// profileSelf gives the JavaScript functions' self time (ms) in a CPU profile, the largest first.
// within: [from, to] spans (µs, the trace's clock) the samples are counted in; all unless given.
export function profileSelf(profile, within = null) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const dt = profile.timeDeltas;
  let at = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    at += dt[i] ?? 0;
    if (within && !within.some(([a, b]) => at >= a && at <= b)) continue;
    const n = byId.get(profile.samples[i]);
    const f = n.callFrame;
    const url = f.url ? f.url.replace(/^.*\//, '') : '';
    const key = `${f.functionName || '(anonymous)'} ${url}${url ? `:${f.lineNumber + 1}:${f.columnNumber + 1}` : ''}`;
    self.set(key, (self.get(key) || 0) + (dt[i + 1] ?? 0) / 1000);
  }
  return [...self].sort((a, b) => b[1] - a[1]);
}

