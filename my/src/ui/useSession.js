// useSession redraws the calling component when the session's conversation changes, at
// most once an animation frame: a reply streams many deltas a frame on a slow phone, and
// only the last state of each frame is ever seen.
import { useEffect, useState } from 'preact/hooks';

export function useSession(app, id) {
  const [, setN] = useState(0);
  useEffect(() => {
    let queued = 0;
    const draw = () => { queued = 0; setN((n) => n + 1); };
    const off = app.subscribeSession(id, (now) => {
      if (now) {
        if (queued && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(queued);
        draw();
        return;
      }
      if (queued) return;
      queued = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(draw) : setTimeout(draw, 16);
    });
    return () => {
      off();
      if (queued && typeof cancelAnimationFrame === 'function') cancelAnimationFrame(queued);
    };
  }, [app, id]);
}
