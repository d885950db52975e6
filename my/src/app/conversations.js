// The sessions' conversations: each one's history (data/history.js) and live part
// (data/live.js), both replaced whole on a change, and the rows drawn from them with the
// outbox's messages. A change of one session's conversation tells that session's views
// alone; a delta that only grows the message being built tells the row that shows it.
import { emptyLive, settle, composeView, historyRows } from '../data/live.js';
import { fetchBuildMeta } from '../data/buildlink.js';
import { KEYS } from '../data/storage.js';
import { Store } from './store.js';

const NO_LIVE = Object.freeze({ ...emptyLive(), items: Object.freeze([]) });

export class Conversations {
  // pending(id) and outboxStatus(): the outbox's messages of a session and their states,
  // the same objects until they change.
  constructor({ win, api, bridge, prefs, ready, pending, outboxStatus }) {
    Object.assign(this, { win, api, bridge, prefs, ready, pending, outboxStatus });
    this.history = null;
    this.lives = new Map();
    // The sessions whose history has come from the agent since the page started.
    this.historyLive = new Set();
    this.views = new Map();
    // Each session's conversation store and the store of its message being built, made
    // when first asked for.
    this.stores = new Map();
    this.building = new Map();
  }

  // attach gives the history cache, once the database is open.
  attach(history) { this.history = history; }

  // live gives the session's live part; one without a live part shares NO_LIVE, which no
  // change touches (every change is made on a copy).
  live(id) { return this.lives.get(id) || NO_LIVE; }

  // subscribe calls fn after each change of that session's conversation, with true when it
  // is to be drawn at once rather than with the next frame.
  subscribe(id, fn) { return this.of(id).subscribe(fn); }

  // subscribeBuilding calls fn after each change of the session's message being built that
  // leaves its rows as they were (more text in the blocks it shows); buildingMessage gives
  // that message as it is now. The row that shows it draws itself from these, so a streamed
  // delta draws that row alone, not the conversation.
  subscribeBuilding(id, fn) { return this.buildingOf(id).subscribe(fn); }

  buildingOf(id) {
    if (!this.building.has(id)) this.building.set(id, new Store(null));
    return this.building.get(id);
  }

  buildingMessage(id, key) {
    const live = this.live(id);
    if (live.current?.key === key) return live.current;
    return live.items.find((it) => it.key === key) || null;
  }

  // of gives the store of one session's conversation, the same one for a session.
  of(id) {
    if (!this.stores.has(id)) this.stores.set(id, new ConversationStore(this, id));
    return this.stores.get(id);
  }

  // changed tells the views of a session that its conversation changed.
  changed(id, now = false) {
    if (id) this.stores.get(id)?.tell(now);
  }

  changedAll() { for (const store of this.stores.values()) store.tell(); }

  // setLives takes the live parts an event gave (data/reducer.js). grown: the event only grew
  // the session's message being built, so rows made from the live part just before stand
  // (rows made from an older one do not) and only that message is drawn again.
  setLives(lives, id, { grown = false } = {}) {
    if (lives === this.lives) return;
    const before = this.live(id);
    this.lives = lives;
    if (grown) {
      const v = this.views.get(id);
      if (v && v.live === before) v.live = this.live(id);
      this.building.get(id)?.tell();
    } else if (id) {
      this.changed(id);
    } else {
      // An event of no one session (the list) may have changed any of them.
      this.changedAll();
    }
  }

  // changeLive makes a change on a copy of a session's live part: the rows drawn from the
  // part before keep their messages, and a row is drawn again only when its message is new.
  changeLive(id, copy, change) {
    const next = copy(this.live(id));
    change(next);
    this.lives = new Map(this.lives).set(id, next);
  }

  // open loads a session's history: the saved one, then what the agent has since.
  open(id) {
    this.ready.then(() => this.history.restoreCached(id)).then(() => this.refresh(id));
  }

  async refresh(id, { turnOver = false } = {}) {
    const ok = await this.history.refresh(id);
    if (!ok) return;
    // settle only drops items: a shallow copy keeps the others, so they are not drawn again.
    this.changeLive(id, (l) => ({ ...l }), (l) => settle(l, this.history.state(id), { turnOver }));
    this.historyLive.add(id);
    this.prefs.set(KEYS.seen(id), String(this.history.state(id).seen));
    this.changed(id);
  }

  // loadOlder: the older rows are drawn before the promise settles, so the list that asked
  // can hold the reader's place against them.
  async loadOlder(id) {
    await this.ready;
    const r = await this.history.loadOlder(id);
    this.changed(id, true);
    return r;
  }

  // notice: why the session's history is the one the agent last read, while its latest page
  // says so; null otherwise.
  notice(id) { return this.history ? this.history.state(id).notice : null; }

  // seen: the highest message number the session's history holds.
  seen(id) { return this.history.state(id).seen; }

  // forget drops a session that is gone.
  forget(id) {
    this.history?.forget(id);
    this.changed(id);
  }

  // rows gives the session's conversation, the same array until its history, live part or
  // outbox messages change; the history's rows are kept while the history stays.
  rows(id) {
    if (!this.history) return [];
    const history = this.history.state(id);
    const live = this.live(id);
    const pending = this.pending(id);
    const status = this.outboxStatus();
    const v = this.views.get(id);
    if (v && v.history === history && v.live === live && v.pending === pending && v.status === status) return v.rows;
    const base = v && v.history === history ? v.base : historyRows(history);
    const rows = composeView(history, live, pending, status, base);
    this.views.set(id, { history, live, pending, status, base, rows });
    return rows;
  }

  // messageCtx: what drawing a session's messages needs of the app (ui/MessageView.jsx).
  messageCtx(sessionId, agentId) {
    return {
      sessionId, mediaUrl: (p) => this.api.mediaUrl(p, agentId), bridge: this.bridge, buildMeta: (link) => fetchBuildMeta(link, this.win.fetch.bind(this.win)),
      building: { subscribe: (fn) => this.subscribeBuilding(sessionId, fn), message: (key) => this.buildingMessage(sessionId, key) },
    };
  }
}

// ConversationStore is one session's conversation ({rows, live, notice}), a store whose
// state is made when read: its rows are composed once a redraw asks, not at every change.
class ConversationStore extends Store {
  constructor(conversations, id) {
    super(null);
    this.conversations = conversations;
    this.id = id;
  }

  get state() { return { rows: this.conversations.rows(this.id), live: this.conversations.live(this.id), notice: this.conversations.notice(this.id) }; }

  set state(_) { /* made when read */ }
}
