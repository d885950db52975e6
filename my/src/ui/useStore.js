// useStore gives the part of a store's state (app/store.js) that select picks, and redraws
// the calling component when that part changes: the same value, or an object with the same
// fields, draws nothing. Each component reads the stores it shows itself, so a change of
// one concern (a toast) draws its views alone. minGap paces the redraws (paced.js): at most
// once an animation frame, and while changes keep coming at most every minGap, and no
// sooner than a few times the last redraw's cost after it; a change the store marks urgent
// is drawn at once. A conversation is read so: the message being built draws itself as it
// grows (MessageView.jsx), so its redraw is rare while a reply streams.
import { useEffect, useRef, useState } from 'preact/hooks';
import { paced } from './paced.js';
import { sameFields } from './memo.js';

const whole = (state) => state;

export function useStore(store, select = whole, { minGap = 0 } = {}) {
  const [, setN] = useState(0);
  const picked = select(store.state);
  const last = useRef(picked);
  last.current = picked;
  // The selector of the latest draw: it may read the component's props.
  const pick = useRef(select);
  pick.current = select;
  useEffect(() => {
    const bump = () => setN((n) => n + 1);
    const redraw = minGap ? paced(bump, { minGap }) : { request: bump, cancel: () => {} };
    const off = store.subscribe((now) => {
      // The whole state is drawn at each change, paced: a conversation's is made as it is read.
      if (pick.current !== whole && same(last.current, pick.current(store.state))) return;
      redraw.request(now === true);
    });
    // A change between the draw and this subscription.
    if (pick.current !== whole && !same(last.current, pick.current(store.state))) redraw.request();
    return () => { off(); redraw.cancel(); };
  }, [store, minGap]);
  return picked;
}

// same: one value, or two plain objects whose fields are the same values.
function same(a, b) {
  return a === b || (plain(a) && plain(b) && sameFields(a, b));
}

function plain(v) { return !!v && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype; }
