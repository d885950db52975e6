// paced runs draw at most once an animation frame for any number of requests, and no
// sooner after the last draw than `share` times that draw's cost (bounded by minGap and
// maxGap): on a slow phone a draw can cost more than a frame, and drawing at every request
// would leave no time for anything else. Only the last state is ever seen, so skipped
// frames lose nothing. A draw's cost is its own time and the page's style, layout and paint
// that follow it, which come before the next task.
//
// It gives {request(now), cancel}: request(true) draws at once.
export function paced(draw, { share = 4, minGap = 0, maxGap = 150 } = {}) {
  const clock = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn) => setTimeout(fn, 16);
  const cancelFrame = typeof cancelAnimationFrame === 'function' ? cancelAnimationFrame : clearTimeout;
  let queued = 0;
  let timer = 0;
  let last = -Infinity;
  let cost = 0;
  const cancel = () => {
    if (queued) cancelFrame(queued);
    if (timer) clearTimeout(timer);
    queued = 0;
    timer = 0;
  };
  const run = () => {
    cancel();
    const t0 = clock();
    last = t0;
    draw();
    setTimeout(() => { cost = clock() - t0; }, 0);
  };
  const request = (now = false) => {
    if (now) { run(); return; }
    if (queued || timer) return;
    const wait = last + Math.min(maxGap, Math.max(minGap, share * cost)) - clock();
    if (wait > 0) timer = setTimeout(() => { timer = 0; queued = frame(run); }, wait);
    else queued = frame(run);
  };
  return { request, cancel };
}
