// useSession redraws the calling component when the session's conversation changes (rows
// come or go): at most once an animation frame, and while changes keep coming at most every
// MIN_GAP, and no sooner than a few times the last redraw's cost after it (paced.js). The
// message being built draws itself as it grows (MessageView.jsx), so this redraw is rare
// while a reply streams.
import { useEffect, useState } from 'preact/hooks';
import { paced } from './paced.js';

// 20 redraws a second keep a run of tool calls fluid.
const MIN_GAP = 50;

// actions: the controller's (Controller.actions).
export function useSession(actions, id) {
  const [, setN] = useState(0);
  useEffect(() => {
    const redraw = paced(() => setN((n) => n + 1), { minGap: MIN_GAP });
    const off = actions.subscribeSession(id, (now) => redraw.request(now));
    return () => { off(); redraw.cancel(); };
  }, [actions, id]);
}
