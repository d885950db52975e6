// The conversation's rows, paged: only the newest rows are in the page (PAGE at first),
// and older history is fetched from the agent once the cached rows are all shown. A reader
// going up gets older rows STEP at a time, STEP_GAP ms apart, each step a task of its own,
// while they are within NEAR screens of the top: drawing a whole page at once held a phone's
// main thread for over half a second, in the middle of the reader's drag, and rows drawn
// from the scroll event lengthened the very frame that moved the list. The view keeps to the bottom while the
// reader is there, so streamed text stays in sight.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Row } from './MessageView.jsx';
import { memo } from './memo.js';
import { groups } from './rowgroups.js';

export const PAGE = 60;
const NEAR = 2;
const STEP_GAP = 100;
// Rows a step up draws: each older row's Markdown and code cost a slow phone's main thread
// some 15 ms, and a step of four was a task of 80 to 100 ms.
const STEP = 2;
const PIN_FRAMES = 3;
// Where the browser anchors scrolling, a mark after the last row keeps a reader at the
// bottom by itself as the rows grow, with no layout read of ours at each frame: while the
// reader is there the mark is the list's only anchor. A reader further up keeps the
// browser's own anchoring to the rows in view.
const ANCHORED = typeof CSS !== 'undefined' && typeof CSS.supports === 'function' && CSS.supports('overflow-anchor', 'auto');

export function MessageList({ rows, ctx, onOlder, empty }) {
  const box = useRef(null);
  const [shown, setShown] = useState(PAGE);
  const [loading, setLoading] = useState(false);
  const [noMore, setNoMore] = useState(false);
  const stick = useRef(true);
  const anchor = useRef(null);
  const inner = useRef(null);
  const lastTop = useRef(0);
  const [atEnd, setAtEnd] = useState(true);

  // A row that opens or closes a part of itself (a tool card) holds the element tapped
  // where it was: a reader at the end would otherwise see the tapped head pushed up, out
  // of sight, as the list keeps its end in place. The row asks before it changes; the size
  // observer puts the element back, before the frame is painted.
  const held = useRef(null);
  const heldScroll = useRef(false);
  const rowCtx = useMemo(() => ({
    ...ctx,
    hold: (target) => { if (target) held.current = { el: target, top: target.getBoundingClientRect().top }; },
  }), [ctx]);
  const holdPlace = (el) => {
    const h = held.current;
    if (!h) return false;
    held.current = null;
    if (!h.el.isConnected) return false;
    const by = h.el.getBoundingClientRect().top - h.top;
    if (Math.abs(by) < 0.5) return true;
    const was = el.scrollTop;
    el.scrollTop += by;
    // The scroll this causes is not the reader's: they stay where they are.
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 1;
    lastTop.current = el.scrollTop;
    heldScroll.current = el.scrollTop !== was;
    return true;
  };

  const start = Math.max(0, rows.length - shown);
  const visible = rows.slice(start);

  // pin keeps a reader at the bottom there: now, and then through the mark where the browser
  // anchors scrolling, else over the next frames. Rows are drawn
  // only near the screen (content-visibility): a row that comes into view because the rows
  // below it went (the finished message taking over from the streamed one) counts with a
  // stand-in height until the browser draws it a frame later, and the position clamped to
  // that short list would stay put, since the list is as tall as before by then.
  const frames = useRef(0);
  const pin = () => {
    const el = box.current;
    if (!el || !stick.current || anchor.current !== null) return;
    el.scrollTop = el.scrollHeight;
    if (ANCHORED) return;
    const queued = frames.current > 0;
    frames.current = PIN_FRAMES;
    if (queued || typeof requestAnimationFrame === 'undefined') return;
    const again = () => {
      if (!box.current) return;
      if (stick.current && anchor.current === null) box.current.scrollTop = box.current.scrollHeight;
      if (--frames.current > 0) requestAnimationFrame(again);
    };
    requestAnimationFrame(again);
  };

  // A redraw that only grew a row (a reply streaming) is pinned by the mark, or by the size
  // observer below after the browser's own layout: pinning here would lay the page out once
  // more.
  const drawn = useRef(-1);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    if (anchor.current !== null) {
      el.scrollTop = el.scrollHeight - anchor.current;
      anchor.current = null;
      // Still near the top: the next group comes though no scroll does.
      later();
    } else if (drawn.current !== rows.length) {
      pin();
    }
    drawn.current = rows.length;
  });

  // The rows change height without a redraw of the list too (Markdown and code drawn
  // later, images loaded): without the mark, a reader at the bottom is kept there through
  // all of it by watching the list's size. The browser does not anchor a list scrolled to
  // its very top, so a list that outgrows the screen for the first time (or again, after
  // it shrank to less) is pinned here too.
  // The browser's anchoring follows the rows, not the list's own height: a list that gets
  // shorter (the on-screen keyboard coming up) would leave its end below the fold, so a
  // reader at the end is pinned then, as when the visible part of the page shrinks.
  useEffect(() => {
    const el = box.current;
    if (!el || !inner.current || typeof ResizeObserver === 'undefined') return undefined;
    let height = el.clientHeight;
    const ro = new ResizeObserver(() => {
      const shrank = el.clientHeight < height;
      height = el.clientHeight;
      if (holdPlace(el)) return;
      if (!ANCHORED || el.scrollTop === 0 || shrank) pin();
    });
    ro.observe(inner.current);
    ro.observe(el);
    const vv = typeof window !== 'undefined' ? window.visualViewport : null;
    vv?.addEventListener('resize', pin);
    return () => { ro.disconnect(); vv?.removeEventListener('resize', pin); };
  }, []);

  // The scroll is read once an animation frame, not at each scroll event: a read of the
  // list's size in the event forced a layout of its own, in the middle of a drag.
  const scrollFrame = useRef(0);
  const onScroll = () => {
    if (scrollFrame.current) return;
    if (typeof requestAnimationFrame === 'undefined') { scrolled(); return; }
    scrollFrame.current = requestAnimationFrame(() => { scrollFrame.current = 0; scrolled(); });
  };
  useEffect(() => () => { if (scrollFrame.current) cancelAnimationFrame(scrollFrame.current); }, []);
  const scrolled = () => {
    const el = box.current;
    if (!el) return;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    const atBottom = gap < 80;
    if (heldScroll.current) {
      // The place a row held (holdPlace): not a move of the reader's.
      heldScroll.current = false;
      if (stick.current !== atEnd) setAtEnd(stick.current);
      return;
    }
    // Any move up leaves the bottom: a slow drag's first moves are a few pixels each, and
    // pinning them back held the reader there. A scroll the list's own shrinking caused
    // (the position clamped) leaves the list at its very end, and the reader with it.
    if (el.scrollTop < lastTop.current) stick.current = gap < 2;
    else if (atBottom) stick.current = true;
    lastTop.current = el.scrollTop;
    if (stick.current !== atEnd) setAtEnd(stick.current);
    if (stick.current && atBottom) pin();
    // The older rows come in a task of their own, after the frame: drawn from the scroll,
    // they lengthened the frame that moved the list.
    if (el.scrollTop <= NEAR * el.clientHeight) later(0);
  };

  // older draws the next group of older rows, or fetches the next older page, while the
  // reader is near the top, one at most every STEP_GAP ms. The state it reads is the latest
  // drawn (a ref): it is called again after each group, from a timer.
  const state = useRef(null);
  state.current = { start, loading, noMore, onOlder };
  const step = useRef({ at: -Infinity, timer: null });
  const later = (gap = STEP_GAP) => {
    const s = step.current;
    if (s.timer === null) s.timer = setTimeout(() => { s.timer = null; if (box.current) older(); }, Math.max(0, s.at + gap - Date.now()));
  };
  useEffect(() => () => clearTimeout(step.current.timer), []);
  const older = async () => {
    const el = box.current;
    const { start: first, loading: busy, noMore: none, onOlder: fetchOlder } = state.current;
    // At the bottom is not at the top: a list that shrank to less than a screen (the
    // finished message taking over from the streamed one) asks for no older page.
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
    if (atBottom || el.scrollTop > NEAR * el.clientHeight || busy || anchor.current !== null) return;
    if (Date.now() - step.current.at < STEP_GAP) { later(); return; }
    step.current.at = Date.now();
    if (first > 0) {
      anchor.current = el.scrollHeight - el.scrollTop;
      setShown((n) => n + STEP);
      return;
    }
    if (none || !fetchOlder) return;
    state.current.loading = true;
    setLoading(true);
    const r = await fetchOlder();
    setLoading(false);
    if (!r || !r.ok || !r.hasMore) setNoMore(true);
    // Taken only now: the redraw the fetched rows cause would use up an anchor taken
    // before it, leaving the reader at the very top where no further scroll event comes.
    anchor.current = el.scrollHeight - el.scrollTop;
    setShown((n) => n + STEP);
  };

  return (
    <div class={`messages${atEnd && ANCHORED ? ' at-end' : ''}`} ref={box} onScroll={onScroll} role="log" aria-live="polite">
      <div class="messages-inner" ref={inner}>
        {(start > 0 || loading) && <div class="older">{loading ? 'Loading earlier messages…' : 'Scroll up for earlier messages'}</div>}
        {rows.length === 0 && empty}
        {groups(visible).map((g) => <Group key={g.key} rows={g.rows} ctx={rowCtx} />)}
        <div class="pin-mark" aria-hidden="true" />
      </div>
    </div>
  );
}

// A group is compared row by row: its rows are a new array at every draw of the list, and
// diffing every group of a long history again at each step up cost the step most of its time.
const Group = memo(function Group({ rows, ctx }) {
  return <div class="row-group">{rows.map((r) => <Row key={r.key} row={r} ctx={ctx} />)}</div>;
}, (a, b) => a.ctx === b.ctx && a.rows.length === b.rows.length && a.rows.every((r, i) => r === b.rows[i]));
