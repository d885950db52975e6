// useSession redraws the calling component when the session's conversation changes: at
// most once an animation frame, and while changes keep coming (a reply streaming) at most
// every MIN_GAP, and no sooner than a few times the last redraw's cost after it. On a slow
// phone a redraw of the growing reply costs more than a frame, and drawing it at every
// delta would leave no time for anything else; only the last state is ever seen.
import { useEffect, useState } from 'preact/hooks';

// SHARE: a stream of redraws takes at most about 1/SHARE of the main thread; the wait
// after a redraw is at least MIN_GAP (20 redraws a second keep streamed text fluid) and at
// most MAX_GAP.
const SHARE = 4;
const MIN_GAP = 50;
const MAX_GAP = 150;

// actions: the controller's (Controller.actions).
export function useSession(actions, id) {
  const [, setN] = useState(0);
  useEffect(() => {
    const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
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
    // The redraw's cost: its render and the page's layout and paint, which come before the
    // next task.
    const draw = () => {
      cancel();
      const t0 = now();
      last = t0;
      setN((n) => n + 1);
      setTimeout(() => { cost = now() - t0; }, 0);
    };
    const off = actions.subscribeSession(id, (at) => {
      if (at) { draw(); return; }
      if (queued || timer) return;
      const wait = last + Math.min(MAX_GAP, Math.max(MIN_GAP, SHARE * cost)) - now();
      if (wait > 0) timer = setTimeout(() => { timer = 0; queued = frame(draw); }, wait);
      else queued = frame(draw);
    });
    return () => { off(); cancel(); };
  }, [actions, id]);
}
