// Where the user is, kept in the browser's history so that Back (a phone's back gesture)
// goes up a level: from a sheet to what is under it, from a session to the list, and from
// the list out of the app. Three levels need no router: each history entry of the page
// carries {session, sheet}; the list is the first, a session's entry (address
// "?session=<id>", so a reload opens it again) the second, a sheet the third. The sessions
// store holds the open session and this one the open sheet; after each change of either,
// the history is brought in line (sync), and a Back or Forward is taken over (adopt).
import { Store } from './store.js';

// The sheets that belong to the open session and close with it.
const SESSION_SHEETS = new Set(['session', 'files']);

export class Navigation extends Store {
  // sessions: the session list store (open, close, state.activeId).
  constructor({ win, sessions }) {
    super({ sheet: '' });
    Object.assign(this, { win, sessions });
    // moving: the history goes back on the way to an entry sync wants; adopting: the page
    // takes up the entry the user went to, which the history already shows.
    this.moving = false;
    this.adopting = false;
  }

  start() {
    const h = this.win.history;
    if (!h) return;
    this.win.addEventListener('popstate', (e) => this.onPop(e.state));
    this.sessions.subscribe(() => this.sessionChanged());
    this.subscribe(() => this.sync());
    const kept = entryOf(h.state);
    // A reload finds its entry as it left it.
    if (kept) { this.adopt(kept); return; }
    // A new visit: the list under whatever opens first, so Back from it lands on the list.
    const want = this.wanted();
    this.write('replaceState', { session: '', sheet: '' });
    if (want.session) this.write('pushState', { session: want.session, sheet: '' });
  }

  showSheet(sheet) { this.set({ sheet }); }

  closeSheet() { this.set({ sheet: '' }); }

  sessionChanged() {
    if (!this.sessions.state.activeId && SESSION_SHEETS.has(this.state.sheet)) this.set({ sheet: '' });
    else this.sync();
  }

  wanted() {
    const session = this.sessions.state.activeId || '';
    const sheet = !session && SESSION_SHEETS.has(this.state.sheet) ? '' : this.state.sheet;
    return { session, sheet };
  }

  // sync makes the history's entry the one the page shows: back to it when it lies below,
  // a new entry over the current one when it is one level up, the current one rewritten when
  // it stands beside it, else back to the entry both share first.
  sync() {
    const h = this.win.history;
    if (!h || this.moving || this.adopting) return;
    const cur = entryOf(h.state) || { session: '', sheet: '' };
    const want = this.wanted();
    if (same(cur, want)) return;
    const below = ancestors(cur);
    const at = below.findIndex((e) => same(e, want));
    if (at >= 0) return this.back(below.length - at);
    const up = ancestors(want);
    const from = up.findIndex((e) => same(e, cur));
    if (from >= 0) {
      for (const e of [...up.slice(from + 1), want]) this.write('pushState', e);
      return;
    }
    const [curParent, parent] = [below[below.length - 1], up[up.length - 1]];
    if (depth(cur) === depth(want) && curParent && parent && same(curParent, parent)) return this.write('replaceState', want);
    // Nothing near: back to the list (or the session both are in), then up from there.
    const shared = cur.session && cur.session === want.session ? 1 : 0;
    this.back(depth(cur) - shared);
  }

  back(n) {
    if (n <= 0) return;
    this.moving = true;
    this.win.history.go(-n);
  }

  onPop(state) {
    if (this.moving) {
      this.moving = false;
      this.sync();
      return;
    }
    this.adopt(entryOf(state) || { session: '', sheet: '' });
  }

  // adopt shows the entry the user went to.
  adopt(e) {
    this.adopting = true;
    try {
      this.show(e);
    } finally {
      this.adopting = false;
    }
  }

  show(e) {
    if (e.session !== (this.sessions.state.activeId || '')) {
      if (e.session) this.sessions.open(e.session);
      else this.sessions.close();
    }
    this.set({ sheet: e.sheet });
  }

  write(how, e) {
    const loc = this.win.location;
    const q = new URLSearchParams(loc.search);
    if (e.session) q.set('session', e.session);
    else q.delete('session');
    const rest = q.toString();
    try {
      this.win.history[how]({ vantle: 1, session: e.session, sheet: e.sheet }, '', `${loc.pathname}${rest ? `?${rest}` : ''}${loc.hash || ''}`);
    } catch { /* the history is left as it was */ }
  }
}

function entryOf(state) {
  if (!state || state.vantle !== 1) return null;
  return { session: typeof state.session === 'string' ? state.session : '', sheet: typeof state.sheet === 'string' ? state.sheet : '' };
}

const same = (a, b) => a.session === b.session && a.sheet === b.sheet;
const depth = (e) => (e.session ? 1 : 0) + (e.sheet ? 1 : 0);

// ancestors: the entries under an entry, the list first.
function ancestors(e) {
  const out = [];
  if (depth(e) >= 1) out.push({ session: '', sheet: '' });
  if (e.session && e.sheet) out.push({ session: e.session, sheet: '' });
  return out;
}
