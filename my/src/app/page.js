// The page: one store per concern, wired to the data layer (API, event stream, storage)
// and to each other. The live events are folded by the pure reducer (data/reducer.js) over
// the fields it knows, each kept in its own store, and the side effects it asks for are
// carried out here. No interface code lives here; the components get the stores' state
// through ui/useStore.js and only the actions they use (app/actions.js).
import { Api } from '../data/api.js';
import { NativeBridge } from '../data/bridge.js';
import { HistoryCache } from '../data/history.js';
import { openDatabase, checkCacheVersion, Prefs } from '../data/storage.js';
import { addUserMessage } from '../data/live.js';
import { reduceEvent, withoutSession } from '../data/reducer.js';
import { newUUID } from '../data/uuid.js';
import { realClock } from '../data/clock.js';
import { detectMode } from '../data/mode.js';
import { E2E } from '../data/e2e.js';
import { Toasts } from './toasts.js';
import { Connection } from './connection.js';
import { Sessions } from './sessions.js';
import { Conversations } from './conversations.js';
import { OutboxStore } from './outbox.js';
import { Drafts } from './drafts.js';
import { ProjectFiles } from './files.js';
import { AgentInfo } from './info.js';
import { Usage } from './usage.js';
import { Push } from './push.js';
import { Account } from './account.js';
import { Pairing } from './pairing.js';
import { ShareTarget } from './share_target.js';
import { Transcription } from './transcription.js';
import { StartActions } from './start_action.js';
import { Notifier } from './notifier.js';
import { Navigation } from './navigation.js';
import { actionsFor } from './actions.js';

// The fields of the events' state (data/reducer.js), each with the store and field it is
// kept in.
const EVENT_FIELDS = {
  sessions: ['sessions', 'sessions'],
  listed: ['sessions', 'listed'],
  activeId: ['sessions', 'activeId'],
  awaited: ['sessions', 'awaited'],
  planDismissed: ['sessions', 'planDismissed'],
  connection: ['connection', 'connection'],
  clientId: ['connection', 'clientId'],
  resync: ['connection', 'resync'],
  agentsOffline: ['connection', 'agentsOffline'],
  rateLimit: ['usage', 'rateLimit'],
  outboxStatus: ['outbox', 'status'],
};
const EVENT_STORES = [...new Set(Object.values(EVENT_FIELDS).map(([store]) => store))];

export class Page {
  constructor(win = window, { clock = realClock, timings = {} } = {}) {
    this.win = win;
    this.clock = clock;
    const mode = detectMode(win);
    this.mode = mode;
    const prefs = new Prefs(win.localStorage);
    this.prefs = prefs;
    const log = (line) => win.console?.warn?.(`[vantle] ${line}`);
    this.log = log;
    const bridge = mode.kind === 'native' ? new NativeBridge(win, { clock, newId: () => newUUID() }) : null;
    this.bridge = bridge;
    const e2e = new E2E({ subtle: win.crypto?.subtle });
    this.e2e = e2e;
    // Settles once the database is open and the history and outbox exist; the page is
    // drawn before that from the stored session list.
    this.ready = new Promise((resolve) => { this.markReady = resolve; });
    const ready = this.ready;
    const db = () => this.db;
    this.toasts = new Toasts(clock);
    const toast = (t, kind) => this.toasts.toast(t, kind);
    const api = new Api({ mode, fetch: win.fetch?.bind(win), bridge, win, log, agentId: () => this.currentAgentId(), e2e, onRefused: (t) => toast(t, 'error') });
    this.api = api;
    const clientId = () => this.connection.state.clientId;
    this.connection = new Connection({ win, mode, api, bridge, e2e, clock, log, toast, timings: timings.stream, onEvent: (name, d) => this.onEvent(name, d) });
    this.sessions = new Sessions({ api, prefs, log, toast, clientId, opened: (id) => this.conversations.open(id), removed: (id) => this.removeSession(id) });
    this.outbox = new OutboxStore({
      api, clock, log, toast, retryMs: timings.outboxRetryMs,
      sent: (r, msgSeq) => this.conversations.changeLive(r.sessionId, structuredClone, (l) => addUserMessage(l, { clientId: r.id, msgSeq, text: r.text, images: r.images })),
      changed: (id) => this.conversations.changed(id),
    });
    this.conversations = new Conversations({ win, api, bridge, prefs, ready, pending: (id) => this.outbox.pending(id), outboxStatus: () => this.outbox.state.status });
    this.drafts = new Drafts({ prefs, log, ready, db });
    this.files = new ProjectFiles({ api, win, bridge });
    this.usage = new Usage({ api });
    this.info = new AgentInfo({ win, mode, api, prefs, clock, db, loaded: (info) => this.usage.set({ rateLimit: info.rateLimit ?? this.usage.state.rateLimit }) });
    this.push = new Push({ win, mode, api, prefs, log });
    this.account = new Account({ win, mode, api, bridge, log });
    this.pairing = new Pairing({ win, mode, api, e2e, log, toast });
    this.share = new ShareTarget({ win, log });
    this.transcription = new Transcription({ win, mode, prefs });
    this.startActions = new StartActions({ win, sessions: this.sessions, clientId });
    this.navigation = new Navigation({ win, sessions: this.sessions });
    this.notifier = new Notifier({ win, mode, prefs, bridge, clock, sessions: this.sessions, historyLive: (id) => this.conversations.historyLive.has(id) });
    // The stores whose state the whole page shares (the conversations are per session).
    this.stores = { sessions: this.sessions, connection: this.connection, toasts: this.toasts, outbox: this.outbox, info: this.info, usage: this.usage, pairing: this.pairing, share: this.share, navigation: this.navigation };
    // What each component may call, made once: a component is given these and the data it
    // shows, never the page.
    this.actions = actionsFor(this);
  }

  currentAgentId() {
    const s = this.sessions.byId(this.sessions.state.activeId);
    return s?.agentId || this.info.state.info?.agents?.[0]?.id || '';
  }

  async start() {
    const opened = await openDatabase(this.win.indexedDB, this.log);
    this.db = opened.stores;
    await checkCacheVersion(this.prefs, this.db);
    try { await this.db.messages.clear(); } catch { /* older records are only ever cleared */ }
    this.conversations.attach(new HistoryCache({
      fetchPage: (id, q) => this.api.messages(id, q, this.sessions.agentOf(id)),
      store: this.db['history-v2'],
      log: this.log,
      onChange: (id) => this.conversations.changed(id),
    }));
    await this.outbox.load(this.db.outbox, (sessionId) => this.connection.canSend(this.sessions.byId(sessionId)));
    this.markReady();
    // Rows drawn before the outbox was loaded lack its messages.
    this.conversations.changedAll();
    await this.pairing.pair();
    this.connection.start();
    this.win.navigator?.serviceWorker?.addEventListener?.('message', (e) => this.startActions.onWorkerMessage(e.data));
    this.startActions.takeFromAddress();
    this.share.take();
    if (this.sessions.state.activeId) this.sessions.open(this.sessions.state.activeId);
    this.navigation.start();
    this.info.load();
  }

  // send puts a message in the outbox; false when the browser could not keep it.
  async send(sessionId, text, attachments = []) {
    await this.ready;
    const ok = await this.outbox.add({
      sessionId,
      text,
      images: attachments.map((a) => ({ name: a.name, type: a.type, isImage: a.isImage, data: a.data })),
      baselineSeq: this.conversations.seen(sessionId),
      agentId: this.sessions.agentOf(sessionId) || '',
    });
    if (ok) this.conversations.changed(sessionId);
    return ok;
  }

  // ---- events ----
  // eventState gives the fields the reducer folds events over, gathered from their stores
  // only when one of those stores has changed since the last gathering: an event that
  // changes none of them (a streamed delta) finds the state it left.
  eventState() {
    const states = EVENT_STORES.map((name) => this[name].state);
    const g = this.gathered;
    if (g && states.every((st, i) => st === g.states[i])) return g.state;
    const state = {};
    for (const k in EVENT_FIELDS) {
      const [store, field] = EVENT_FIELDS[k];
      state[k] = this[store].state[field];
    }
    this.gathered = { states, state };
    return state;
  }

  // keep puts the fields of an events' state back into their stores; only a store with a
  // changed field is told. The stores then hold that state, which the next event starts from.
  keep(state) {
    const patches = {};
    for (const [k, [store, field]] of Object.entries(EVENT_FIELDS)) (patches[store] ||= {})[field] = state[k];
    for (const [store, patch] of Object.entries(patches)) this[store].set(patch);
    this.gathered = { states: EVENT_STORES.map((name) => this[name].state), state };
  }

  // onEvent folds an event into the state (the pure reducer) and carries out what it asks.
  onEvent(name, d) {
    const state = this.eventState();
    const lives = this.conversations.lives;
    const r = reduceEvent(state, lives, name, d, { now: this.clock.now(), inOutbox: (clientId) => this.outbox.has(clientId) });
    if (r.state === state && r.lives === lives && r.effects.length === 0) return;
    if (r.state !== state) this.keep(r.state);
    this.conversations.setLives(r.lives, d?.sessionId, { grown: r.inPlace });
    for (const e of r.effects) this.runEffect(e);
  }

  runEffect(e) {
    switch (e.kind) {
      case 'deliver': this.outbox.deliver(); break;
      case 'greeted': this.info.greeted(); break;
      case 'refresh': this.conversations.refresh(e.sessionId, { turnOver: !!e.turnOver }); break;
      case 'notify': this.notifier.notify(e.name, e.data); break;
      case 'startAction': this.startActions.run(); break;
      case 'storeSessions': this.sessions.store(); break;
      case 'forget': this.forgetSession(e.sessionId); break;
      default: break;
    }
  }

  // forgetSession drops what the browser keeps of a session that is gone.
  forgetSession(id) {
    this.conversations.forget(id);
    this.sessions.forget(id);
  }

  // removeSession: a session deleted here is gone as a "session_killed" event makes it.
  removeSession(id) {
    const r = withoutSession(this.eventState(), this.conversations.lives, id);
    this.keep(r.state);
    this.conversations.setLives(r.lives, id);
    this.forgetSession(id);
  }
}
