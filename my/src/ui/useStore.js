// useStore redraws the calling component after each change of a store (app/store.js) and
// gives the store's state. minGap paces the redraws (paced.js): at most once an animation
// frame, and while changes keep coming at most every minGap, and no sooner than a few times
// the last redraw's cost after it; a change the store marks urgent is drawn at once. A
// conversation is read so: the message being built draws itself as it grows
// (MessageView.jsx), so its redraw is rare while a reply streams.
import { useEffect, useState } from 'preact/hooks';
import { paced } from './paced.js';

export function useStore(store, { minGap = 0 } = {}) {
  const [, setN] = useState(0);
  useEffect(() => {
    const bump = () => setN((n) => n + 1);
    const redraw = minGap ? paced(bump, { minGap }) : { request: bump, cancel: () => {} };
    const off = store.subscribe((now) => redraw.request(now === true));
    return () => { off(); redraw.cancel(); };
  }, [store, minGap]);
  return store.state;
}
