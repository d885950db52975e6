// The page's state and the actions the interface calls: it wires the data layer (API,
// event stream, outbox, history cache, storage, notices) together and publishes the state
// shared by the whole page (session list, connection, prompts, toasts) to the components,
// and each session's conversation to those that show it: a live event of one session
// redraws only that session. The components reach the agent only through the actions
// here. No interface code lives here.
import { Api, LOGIN_PATH } from '../data/api.js';
import { NativeBridge } from '../data/bridge.js';
import { EventStream, NativeSource, SealedSource, SEALED_EVENTS_PATH } from '../data/events.js';
import { Outbox, defaultSessionPath } from '../data/outbox.js';
import { HistoryCache } from '../data/history.js';
import { openDatabase, checkCacheVersion, checkAccount, Prefs, KEYS, isQuotaError } from '../data/storage.js';
import { noticeFor, NoticeDeduper } from '../data/notices.js';
import { emptyLive, addUserMessage, settle, composeView, historyRows } from '../data/live.js';
import { reduceEvent, markSession, withoutSession } from '../data/reducer.js';
import { newUUID } from '../data/uuid.js';
import { realClock } from '../data/clock.js';
import { detectMode } from '../data/mode.js';
import { modelsFor } from '../data/models.js';
import { E2E, pairFromAddress } from '../data/e2e.js';
import { transcribe } from '../data/transcribe.js';
import { fetchBuildMeta } from '../data/buildlink.js';
import { folderOf, pageLinkOf, fileOf, diffOf, commitLogOf, docsOf, projectsOf, claudeSessionsOf, usageOf, pushKeyOf } from '../data/replies.js';

const INFO_RETRIES = 8;
const SHARE_CACHE = 'vantle-share';
const INFO_RETRY_MS = 500;
// The controller's methods that components call (Controller.actions).
const ACTIONS = [
  'openSession', 'closeSession', 'send', 'answer', 'dismissPlan', 'showPlan', 'stop', 'toast',
  'createSession', 'updateSession', 'deleteSession', 'wantModels', 'projects', 'resumable',
  'loadDraft', 'saveDraft', 'clearDraft', 'clearShared', 'transcribe',
  'listFiles', 'fileViewLink', 'readFile', 'sessionDiff', 'sessionLog', 'sessionDocs', 'openLink',
  'messageCtx', 'usage', 'setPush', 'logout',
  'subscribeSession', 'rows', 'liveState', 'loadOlder',
];

export class Controller {
  constructor(win = window, { clock = realClock, timings = {} } = {}) {
    this.win = win;
    this.clock = clock;
    this.mode = detectMode(win);
    this.prefs = new Prefs(win.localStorage);
    this.listeners = new Set();
    this.log = (line) => win.console?.warn?.(`[vantle] ${line}`);
    this.bridge = this.mode.kind === 'native' ? new NativeBridge(win, { clock, newId: () => newUUID() }) : null;
    this.e2e = new E2E({ subtle: win.crypto?.subtle });
    this.api = new Api({ mode: this.mode, fetch: win.fetch?.bind(win), bridge: this.bridge, win, log: this.log, agentId: () => this.currentAgentId(), e2e: this.e2e, onRefused: (t) => this.toast(t, 'error') });
    this.lives = new Map();
    this.deduper = new NoticeDeduper(clock);
    this.historyLive = new Set();
    // Per session: listeners of its conversation, a count of its changes, and its rows
    // (the history's part kept until the history changes); and listeners of the message
    // being built, told when it alone changed.
    this.sessionListeners = new Map();
    this.buildingListeners = new Map();
    this.changes = new Map();
    this.views = new Map();
    this.timings = timings;
    this.state = {
      mode: this.mode.kind,
      connection: 'connecting',
      clientId: '',
      sessions: this.prefs.getJSON(KEYS.sessionList, []) || [],
      listed: false,
      activeId: this.prefs.get(KEYS.activeSession, '') || '',
      info: null,
      rateLimit: null,
      awaited: {},
      planDismissed: {},
      outboxStatus: new Map(),
      toasts: [],
      version: 0,
      storagePersistent: true,
      agentsOffline: {},
      e2e: null,  // {fingerprint, status} after a pairing link was opened
      shared: null, // {text, files} the system's share sheet handed over, until a message box takes it
    };
    if (!Array.isArray(this.state.sessions)) this.state = { ...this.state, sessions: [] };
    // What the components may call (and read of a session's conversation), made once: a
    // component is given these and the data it shows, never the controller. Each calls the
    // method by name, so it is the controller's method of the moment.
    this.actions = Object.freeze(Object.fromEntries(ACTIONS.map((k) => [k, (...a) => this[k](...a)])));
    // Settles once the database is open and the history and outbox exist; the page is
    // drawn before that from the stored session list.
    this.ready = new Promise((resolve) => { this.markReady = resolve; });
  }

  subscribe(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  emit() {
    this.state = { ...this.state, version: this.state.version + 1 };
    for (const fn of this.listeners) fn(this.state);
  }

  // set gives the page a new state: the old one is never changed, as the views compare
  // what they drew by identity.
  set(patch) { this.state = { ...this.state, ...patch }; this.emit(); }

  // subscribeSession calls fn after each change of that session's conversation, with true
  // when it is to be drawn at once rather than with the next frame.
  subscribeSession(id, fn) {
    if (!this.sessionListeners.has(id)) this.sessionListeners.set(id, new Set());
    const set = this.sessionListeners.get(id);
    set.add(fn);
    return () => { set.delete(fn); if (!set.size) this.sessionListeners.delete(id); };
  }

  // subscribeBuilding calls fn after each change of the session's message being built that
  // leaves its rows as they were (more text in the blocks it shows); buildingMessage gives
  // that message as it is now. The row that shows it draws itself from these, so a streamed
  // delta draws that row alone, not the conversation.
  subscribeBuilding(id, fn) {
    if (!this.buildingListeners.has(id)) this.buildingListeners.set(id, new Set());
    const set = this.buildingListeners.get(id);
    set.add(fn);
    return () => { set.delete(fn); if (!set.size) this.buildingListeners.delete(id); };
  }

  buildingMessage(id, key) {
    const live = this.live(id);
    if (live.current?.key === key) return live.current;
    return live.items.find((it) => it.key === key) || null;
  }

  // touch records a change of one session's conversation; history tells its history part
  // changed too, now that it is to be drawn at once.
  touch(id, { history = false, now = false } = {}) {
    if (!id) return;
    this.changes.set(id, (this.changes.get(id) || 0) + 1);
    if (history) this.views.delete(id);
    for (const fn of this.sessionListeners.get(id) || []) fn(now);
  }

  toast(text, kind = 'info') {
    const id = newUUID();
    this.set({ toasts: [...this.state.toasts, { id, text, kind }] });
    this.clock.setTimeout(() => this.set({ toasts: this.state.toasts.filter((t) => t.id !== id) }), 5000);
  }

  currentAgentId() {
    const s = this.sessionById(this.state.activeId);
    return s?.agentId || this.state.info?.agents?.[0]?.id || '';
  }

  sessionById(id) { return this.state.sessions.find((s) => s.id === id) || null; }

  live(id) {
    if (!this.lives.has(id)) this.lives.set(id, emptyLive());
    return this.lives.get(id);
  }

  // changeLive makes a change on a copy of a session's live part: the rows drawn from the
  // part before keep their messages, and a row is drawn again only when its message is new.
  changeLive(id, copy, change) {
    const next = copy(this.live(id));
    change(next);
    this.lives = new Map(this.lives).set(id, next);
  }

  async start() {
    const db = await openDatabase(this.win.indexedDB, this.log);
    this.stores = db.stores;
    this.set({ storagePersistent: db.persistent });
    await checkCacheVersion(this.prefs, this.stores);
    try { await this.stores.messages.clear(); } catch { /* older records are only ever cleared */ }
    this.history = new HistoryCache({
      fetchPage: (id, q) => this.api.messages(id, q, this.sessionById(id)?.agentId),
      store: this.stores['history-v2'],
      log: this.log,
      onChange: (id) => this.touch(id, { history: true }),
    });
    this.outbox = new Outbox({
      store: this.stores.outbox,
      api: this.api,
      clock: this.clock,
      newId: () => newUUID(),
      log: this.log,
      canSend: (sessionId) => this.canSend(sessionId),
      sessionPath: (r, url) => (typeof url === 'string' && url.startsWith('/uploads/') ? this.api.mediaUrl(defaultSessionPath(r, url), r.agentId) : url),
      onNotice: (t) => this.toast(t, 'warn'),
      onChange: (r, status, extra) => this.outboxChanged(r, status, extra),
      retryMs: this.timings.outboxRetryMs,
    });
    await this.outbox.load();
    this.markReady();
    // Rows drawn before the outbox was loaded lack its messages.
    this.views.clear();
    this.emit();
    await this.pair();
    this.stream = new EventStream({
      clock: this.clock,
      createSource: () => this.createSource(),
      onEvent: (name, data) => this.onEvent(name, data),
      onState: (s) => this.set({ connection: s }),
      isVisible: () => this.win.document?.visibilityState !== 'hidden',
      beforeReconnect: () => this.beforeReconnect(),
      decrypt: (p) => (this.e2e.on ? this.e2e.openPayload(p) : p),
      log: this.log,
      timings: this.timings.stream,
    });
    this.stream.start();
    this.win.navigator?.serviceWorker?.addEventListener?.('message', (e) => this.onWorkerMessage(e.data));
    this.win.document?.addEventListener?.('visibilitychange', () => {
      if (this.win.document.visibilityState === 'visible') this.stream.onVisible();
    });
    this.takeStartAction();
    this.takeShared();
    if (this.state.activeId) this.openSession(this.state.activeId);
    this.loadInfo();
  }

  // pair runs the end-to-end set-up when the address carries a pairing link's fragment.
  async pair() {
    if (this.mode.kind === 'local') return;
    const r = await pairFromAddress({
      win: this.win, e2e: this.e2e, log: this.log,
      post: (path, json) => this.api.call('POST', path, { json }),
    });
    if (!r) return;
    this.set({ e2e: r });
    if (r.status === 'ok') this.toast(`Paired · fingerprint ${r.fingerprint}`);
    else this.toast('Pairing failed: requests are not end-to-end encrypted', 'warn');
  }

  // A start address with "session" (and "action": approve or deny, and "requestId", as a
  // notification's buttons send) opens that session and answers its awaited request once it
  // is known.
  takeStartAction() {
    const loc = this.win.location;
    if (!loc?.search) return;
    const q = new URLSearchParams(loc.search);
    const session = q.get('session');
    if (!session) return;
    this.set({ activeId: session });
    this.startAction = startAction(session, q.get('action'), q.get('requestId'));
    for (const k of ['session', 'action', 'requestId']) q.delete(k);
    const rest = q.toString();
    try { this.win.history?.replaceState(null, '', `${loc.pathname}${rest ? `?${rest}` : ''}${loc.hash || ''}`); } catch { /* address kept */ }
  }

  // A start address with "share-target" is the share sheet's hand-over: the service worker
  // left the text and files in the cache "vantle-share"; they wait for a message box.
  async takeShared() {
    const loc = this.win.location;
    const q = new URLSearchParams(loc?.search || '');
    if (q.get('share-target') !== '1') return;
    q.delete('share-target');
    const rest = q.toString();
    try { this.win.history?.replaceState(null, '', `${loc.pathname}${rest ? `?${rest}` : ''}${loc.hash || ''}`); } catch { /* address kept */ }
    try {
      const cache = await this.win.caches.open(SHARE_CACHE);
      const meta = await (await cache.match(`/${SHARE_CACHE}/meta`))?.json();
      const files = [];
      for (const f of Array.isArray(meta?.files) ? meta.files : []) {
        const r = await cache.match(f.key);
        const type = String(f.type || '');
        if (r) files.push({ name: String(f.name || 'file'), type, isImage: type.startsWith('image/'), data: await r.blob() });
      }
      await this.win.caches.delete(SHARE_CACHE);
      if (meta?.text || files.length) this.set({ shared: { text: String(meta?.text || ''), files } });
    } catch (e) {
      this.log(`shared items: ${e.message || e}`);
    }
  }

  clearShared() { if (this.state.shared) this.set({ shared: null }); }

  // A notification tapped while a window of the app is open: the service worker posts what
  // the notification carried; its session opens, and Approve or Deny answers its request.
  onWorkerMessage(m) {
    if (!m || typeof m !== 'object' || m.source !== 'vantle-sw' || typeof m.sessionId !== 'string' || !m.sessionId) return;
    if (this.state.activeId !== m.sessionId) this.openSession(m.sessionId);
    this.startAction = startAction(m.sessionId, m.action, m.requestId);
    this.runStartAction();
  }

  runStartAction() {
    const a = this.startAction;
    if (!a) return;
    const req = this.state.awaited[a.sessionId];
    const s = this.sessionById(a.sessionId);
    if (!req && !(s && s.awaiting) && !(a.requestId && this.state.clientId)) return;
    this.startAction = null;
    const requestId = a.requestId || req?.requestId || s?.awaiting?.requestId;
    this.answer(a.sessionId, requestId ? { behavior: a.behavior, requestId } : { behavior: a.behavior });
  }

  createSource() {
    if (this.mode.kind === 'native') return new NativeSource(this.bridge, this.mode.token);
    // Paired through the web host: the stream crosses the gateway sealed too.
    if (this.mode.kind === 'hosted' && this.e2e.on) {
      const inner = new this.win.EventSource(SEALED_EVENTS_PATH, { withCredentials: true });
      return new SealedSource(inner, (env) => this.e2e.openBytes(env), this.log, (t) => this.toast(t, 'error'));
    }
    const url = this.mode.kind === 'local' ? this.api.url('/v2/events', { token: this.mode.token }) : '/v2/events';
    return new this.win.EventSource(url, { withCredentials: this.mode.kind === 'hosted' });
  }

  async beforeReconnect() {
    if (this.mode.kind !== 'hosted') return true;
    const r = await this.api.authMe();
    return r.status !== 401;
  }

  canSend(sessionId) {
    if (this.mode.kind === 'hosted') return true;
    const s = this.sessionById(sessionId);
    return this.state.connection === 'connected' && !(s && this.state.agentsOffline[s.agentId]);
  }

  async loadInfo(attempt = 0) {
    const r = await this.api.info();
    if (!r.ok || !r.data) return;
    const info = r.data;
    if (this.mode.kind === 'hosted') {
      const account = info.user?.slug || info.user?.email || (typeof info.user === 'string' ? info.user : '');
      if (await checkAccount(this.prefs, this.stores, account)) { this.win.location.reload(); return; }
    }
    this.set({ info, rateLimit: info.rateLimit ?? this.state.rateLimit });
    const backend = this.modelsWanted || this.prefs.get(KEYS.newSessionBackend, 'claude');
    if (modelsFor(info, backend).length === 0 && attempt < INFO_RETRIES) {
      this.infoTimer = this.clock.setTimeout(() => this.loadInfo(attempt + 1), INFO_RETRY_MS);
    }
  }

  // wantModels: the new-session form chose a backend; while it lists no models the info is
  // fetched again (the retries of the start were for the backend chosen last time).
  wantModels(backend) {
    this.modelsWanted = backend;
    if (!this.state.info || modelsFor(this.state.info, backend).length) return;
    this.clock.clearTimeout(this.infoTimer);
    this.loadInfo();
  }

  // ---- events ----
  // onEvent folds an event into the state (the pure reducer) and carries out what it asks.
  onEvent(name, d) {
    const r = reduceEvent(this.state, this.lives, name, d, {
      now: this.clock.now(),
      inOutbox: (clientId) => !!this.outbox?.records.has(clientId),
    });
    if (r.state === this.state && r.lives === this.lives && r.effects.length === 0) return;
    const shared = r.state !== this.state;
    const touched = r.lives !== this.lives;
    this.state = r.state;
    this.lives = r.lives;
    for (const e of r.effects) this.runEffect(e);
    if (r.inPlace) for (const fn of this.buildingListeners.get(d.sessionId) || []) fn();
    else if (touched) this.touch(d?.sessionId);
    if (shared) this.emit();
  }

  runEffect(e) {
    switch (e.kind) {
      case 'deliver': this.outbox?.deliver(); break;
      case 'refresh': this.refreshHistory(e.sessionId, { turnOver: !!e.turnOver }); break;
      case 'notify': this.notify(e.name, e.data); break;
      case 'startAction': this.runStartAction(); break;
      case 'storeSessions': this.storeSessions(); break;
      case 'forget': this.forgetSession(e.sessionId); break;
      default: break;
    }
  }

  storeSessions() {
    if (!this.prefs.setJSON(KEYS.sessionList, this.state.sessions.map(slimSession))) this.log('session list not stored: browser storage is full');
  }

  // forgetSession drops what the browser keeps of a session that is gone.
  forgetSession(id) {
    this.history?.forget(id);
    if (!this.state.activeId && this.prefs.get(KEYS.activeSession, '') === id) this.prefs.remove(KEYS.activeSession);
  }

  markSession(id, fields) { this.set(markSession(this.state, id, fields)); }

  removeSession(id) {
    const r = withoutSession(this.state, this.lives, id);
    this.state = r.state;
    this.lives = r.lives;
    this.forgetSession(id);
    this.touch(id, { history: true });
  }

  notify(name, d) {
    const s = this.sessionById(d.sessionId);
    const hidden = this.win.document?.visibilityState === 'hidden';
    const n = noticeFor(name, d, {
      historyLive: this.historyLive.has(this.state.activeId),
      openSessionId: this.state.activeId,
      sessionName: s?.name || '',
      soundOff: this.prefs.get(KEYS.sound) === 'off',
      hidden,
      native: this.mode.kind === 'native',
    });
    if (!this.deduper.admit(n)) return;
    if (n.sound) playChime(this.win);
    if (n.vibrate && this.win.navigator?.vibrate) { try { this.win.navigator.vibrate(n.vibrate); } catch { /* not allowed */ } }
    if (n.notification && this.bridge) this.bridge.post('showNotification', n.notification);
  }

  outboxChanged(r, status, extra = {}) {
    const m = new Map(this.state.outboxStatus);
    if (status === 'sent') {
      m.delete(r.id);
      this.changeLive(r.sessionId, structuredClone, (l) => addUserMessage(l, { clientId: r.id, msgSeq: extra.msgSeq, text: r.text, images: r.images }));
    } else if (!(status === 'offline' && m.get(r.id) === 'queued')) {
      m.set(r.id, status);
    }
    this.set({ outboxStatus: m });
    this.touch(r.sessionId);
  }

  // ---- sessions and history ----
  openSession(id) {
    this.set({ activeId: id });
    this.prefs.set(KEYS.activeSession, id);
    if (!id) return;
    this.ready.then(() => this.history.restoreCached(id)).then(() => this.refreshHistory(id));
  }

  closeSession() {
    this.set({ activeId: '' });
    this.prefs.remove(KEYS.activeSession);
  }

  async refreshHistory(id, { turnOver = false } = {}) {
    const ok = await this.history.refresh(id);
    if (!ok) return;
    // settle only drops items: a shallow copy keeps the others, so they are not drawn again.
    this.changeLive(id, (l) => ({ ...l }), (l) => settle(l, this.history.state(id), { turnOver }));
    this.historyLive.add(id);
    this.prefs.set(KEYS.seen(id), String(this.history.state(id).seen));
    this.touch(id);
  }

  // loadOlder: the older rows are drawn before the promise settles, so the list that asked
  // can hold the reader's place against them.
  async loadOlder(id) {
    await this.ready;
    const r = await this.history.loadOlder(id);
    this.touch(id, { now: true });
    return r;
  }

  // rows gives the session's conversation, the same array until it changes.
  rows(id) {
    if (!this.history) return [];
    const n = this.changes.get(id) || 0;
    let v = this.views.get(id);
    if (v && v.n === n) return v.rows;
    const st = this.history.state(id);
    const base = v?.base || historyRows(st);
    v = { n, base, rows: composeView(st, this.live(id), this.outbox.forSession(id), this.state.outboxStatus, base) };
    this.views.set(id, v);
    return v.rows;
  }

  liveState(id) { return this.live(id); }

  // ---- actions ----
  async send(sessionId, text, attachments = []) {
    await this.ready;
    const s = this.sessionById(sessionId);
    try {
      await this.outbox.add({
        sessionId,
        text,
        images: attachments.map((a) => ({ name: a.name, type: a.type, isImage: a.isImage, data: a.data })),
        baselineSeq: this.history.state(sessionId).seen,
        agentId: s?.agentId || '',
      });
      this.touch(sessionId);
      return true;
    } catch (e) {
      this.log(`outbox: ${e.message || e}`);
      this.toast(isQuotaError(e) ? 'Browser storage is full; your draft was kept' : 'Could not keep the message in the browser; your draft was kept', 'error');
      return false;
    }
  }

  async answer(sessionId, body) {
    const r = await this.api.permission(sessionId, body, this.state.clientId, this.sessionById(sessionId)?.agentId);
    if (!r.ok) {
      this.toast(r.status === 409 ? 'That request changed — look again' : `Could not send the answer (${r.data?.error || r.status})`, 'error');
      return false;
    }
    const a = { ...this.state.awaited };
    if (!body.requestId || a[sessionId]?.requestId === body.requestId) delete a[sessionId];
    this.set({ awaited: a });
    return true;
  }

  async dismissPlan(sessionId) {
    const r = await this.api.dismissPlan(sessionId, this.state.clientId, this.sessionById(sessionId)?.agentId);
    if (!r.ok) this.toast('Could not dismiss the plan', 'error');
  }

  // showPlan brings back a plan card the user dismissed: the turn still waits for its answer.
  showPlan(sessionId) {
    if (!(sessionId in this.state.planDismissed)) return;
    const planDismissed = { ...this.state.planDismissed };
    delete planDismissed[sessionId];
    this.set({ planDismissed });
  }

  async createSession(form) {
    const r = await this.api.createSession(form);
    // The form shows why; a toast would cover it.
    if (!r.ok) return { error: `Could not create the session: ${r.detail || r.error}` };
    const s = r.session;
    if (!this.sessionById(s.id)) this.set({ sessions: [s, ...this.state.sessions] });
    this.prefs.set(KEYS.newSessionBackend, form.backend || 'claude');
    this.openSession(s.id);
    return { session: s };
  }

  async updateSession(id, fields) {
    const r = await this.api.patchSessionResult(id, fields, this.sessionById(id)?.agentId);
    if (!r.ok) {
      const what = fields.name !== undefined ? 'rename the session' : 'change the session';
      this.toast(`Could not ${what} — ${refusal(r)}`, 'error');
      return false;
    }
    this.markSession(id, fields);
    return true;
  }

  async stop(id) {
    const r = await this.api.stopSession(id, this.sessionById(id)?.agentId);
    if (!r.ok) this.toast('Could not stop the session', 'error');
  }

  async deleteSession(id) {
    const r = await this.api.deleteSessionResult(id, this.sessionById(id)?.agentId);
    if (!r.ok) { this.toast(`Could not delete the session — ${refusal(r)}`, 'error'); return false; }
    this.removeSession(id);
    this.emit();
    return true;
  }

  // Drafts: the text and attachments of the input box, kept per session.
  async loadDraft(id) {
    await this.ready;
    try {
      const d = await this.stores.drafts.get(id);
      if (!d) return { text: this.prefs.get(KEYS.draft(id), '') || '', files: [] };
      const files = [];
      for (const f of d.files || []) {
        const bytes = await this.stores['draft-files'].get(f.id).catch(() => null);
        if (bytes) files.push({ ...f, data: bytes.data, type: bytes.type });
      }
      return { text: d.text || '', files };
    } catch {
      return { text: this.prefs.get(KEYS.draft(id), '') || '', files: [] };
    }
  }

  async saveDraft(id, text, files) {
    await this.ready;
    try {
      for (const f of files) if (!f.stored) { await this.stores['draft-files'].put({ id: f.id, data: f.data, type: f.type }); f.stored = true; }
      await this.stores.drafts.put({ sessionId: id, text, files: files.map((f) => ({ id: f.id, name: f.name, isImage: f.isImage })) });
      this.prefs.remove(KEYS.draft(id));
    } catch (e) {
      if (!this.prefs.set(KEYS.draft(id), text)) this.log(`draft: ${e.message || e}`);
    }
  }

  async clearDraft(id, files = []) {
    try {
      await this.stores.drafts.delete(id);
      for (const f of files) await this.stores['draft-files'].delete(f.id);
    } catch { /* nothing stored */ }
    this.prefs.remove(KEYS.draft(id));
  }

  // ---- what the panels read; each gives the value shown or {error} (data/replies.js) ----
  mediaUrl(path, agentId) { return this.api.mediaUrl(path, agentId); }
  listFiles(session, path) { return this.api.files(session.project, path, session.agentId).then(folderOf); }
  fileViewLink(session) { return this.api.fileView(session.id, session.agentId).then(pageLinkOf); }
  readFile(session, path, { image = false } = {}) { return this.api.fileContent(session.project, path, session.agentId).then((r) => fileOf(r, { image })); }
  transcribe(blob) { return transcribe(blob, { mode: this.mode.kind, prefs: this.prefs, fetch: this.win.fetch.bind(this.win) }); }
  // messageCtx: what drawing a session's messages needs of the app (ui/MessageView.jsx).
  messageCtx(sessionId, agentId) {
    return {
      sessionId, mediaUrl: (p) => this.mediaUrl(p, agentId), bridge: this.bridge, buildMeta: (link) => fetchBuildMeta(link, this.win.fetch.bind(this.win)),
      building: { subscribe: (fn) => this.subscribeBuilding(sessionId, fn), message: (key) => this.buildingMessage(sessionId, key) },
    };
  }
  sessionDiff(session) { return this.api.diff(session.id, session.agentId).then(diffOf); }
  sessionLog(session) { return this.api.log(session.id, session.agentId).then(commitLogOf); }
  sessionDocs(session) { return this.api.docs(session.id, session.agentId).then(docsOf); }
  projects() { return this.api.projects().then(projectsOf); }
  usage() { return this.api.usage().then(usageOf); }

  // resumable gives the conversations of a project that a new session can take up (a list,
  // empty when none or on failure).
  resumable(project, backend) {
    if (backend !== 'claude') return this.api.threads(project, backend);
    return this.api.claudeSessions(project).then(claudeSessionsOf);
  }

  // Push notifications (hosted page): the browser's subscription, handed to the web host,
  // which pushes what the service worker shows while no window of the app is visible.
  canPush() { return this.mode.kind === 'hosted' && !!this.win.navigator?.serviceWorker && typeof this.win.PushManager === 'function'; }

  // setPush turns them on or off; it gives an error text, or '' when done.
  async setPush(on) {
    try {
      const reg = await this.win.navigator.serviceWorker.ready;
      const current = await reg.pushManager.getSubscription();
      if (!on) {
        if (current) {
          await this.api.pushUnsubscribe(current.endpoint);
          await current.unsubscribe();
        }
        this.prefs.set(KEYS.push, 'off');
        return '';
      }
      if (await this.win.Notification?.requestPermission?.() === 'denied') return 'Notifications are blocked for this site';
      const key = await this.api.pushKey();
      const publicKey = pushKeyOf(key);
      if (!publicKey) return `Could not turn notifications on: ${key.status === 0 ? 'web host unreachable' : `no key (${key.status})`}`;
      const sub = current || await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: base64UrlBytes(publicKey) });
      const r = await this.api.pushSubscribe(sub.toJSON());
      if (!r.ok) return `Could not turn notifications on (${r.status})`;
      this.prefs.set(KEYS.push, 'on');
      return '';
    } catch (e) {
      this.log(`push: ${e.message || e}`);
      return 'This browser cannot receive notifications here';
    }
  }

  // canLogOut: a hosted page or a native app has an account to leave; the local page has none.
  canLogOut() { return this.mode.kind !== 'local'; }

  // logout ends the account's session: the native app does it itself; the hosted page asks
  // the web host and goes to its login page either way.
  async logout() {
    if (this.mode.kind === 'native') { this.bridge?.post('logout', {}); return; }
    const r = await this.api.logout();
    if (!r.ok && r.status !== 401) this.log(`logout: ${r.status}`);
    this.win.location.assign(LOGIN_PATH);
  }

  openLink(url) {
    if (this.bridge) this.bridge.request('openExternal', { url }).catch(() => this.win.open(url, '_blank', 'noopener'));
    else this.win.open(url, '_blank', 'noopener');
  }
}

function base64UrlBytes(s) {
  const b = atob(s.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(s.length / 4) * 4, '='));
  return Uint8Array.from(b, (c) => c.charCodeAt(0));
}

// startAction: the answer a notification's action asks for (none for a tap on its body).
function startAction(sessionId, action, requestId) {
  const behavior = action === 'approve' || action === 'allow' ? 'allow' : action === 'deny' ? 'deny' : '';
  return behavior ? { sessionId, behavior, requestId: typeof requestId === 'string' ? requestId : '' } : null;
}

// refusal: why the agent did not do it; a call that got no answer was never refused.
function refusal(r) { return r.status === 0 ? 'agent unreachable' : 'agent rejected it'; }

// The session list is stored without the heavy fields (icons stay: they are the list's look).
function slimSession(s) {
  const { awaiting, ...rest } = s;
  return awaiting ? { ...rest, awaiting: { kind: awaiting.kind, toolName: awaiting.toolName, requestId: awaiting.requestId } } : rest;
}

let audioCtx = null;
function playChime(win) {
  try {
    const AC = win.AudioContext || win.webkitAudioContext;
    if (!AC) return;
    audioCtx = audioCtx || new AC();
    const o = audioCtx.createOscillator();
    const g = audioCtx.createGain();
    o.frequency.value = 880;
    g.gain.setValueAtTime(0.0001, audioCtx.currentTime);
    g.gain.exponentialRampToValueAtTime(0.15, audioCtx.currentTime + 0.01);
    g.gain.exponentialRampToValueAtTime(0.0001, audioCtx.currentTime + 0.25);
    o.connect(g).connect(audioCtx.destination);
    o.start();
    o.stop(audioCtx.currentTime + 0.3);
  } catch { /* no sound */ }
}
