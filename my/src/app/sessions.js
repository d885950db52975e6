// The session list: the agent's sessions (kept in the browser for the next start), the one
// open, the requests they await and the plans dismissed; and what is done to a session
// (create, change, stop, delete, answer its request), with the projects and conversations a
// new one can start from.
import { Store } from './store.js';
import { KEYS } from '../data/storage.js';
import { markSession } from '../data/reducer.js';
import { projectsOf, claudeSessionsOf } from '../data/replies.js';

export class Sessions extends Store {
  // clientId(): the stream's client ID; opened(id): a session was opened; removed(id): one
  // was deleted here.
  constructor({ api, prefs, log, toast, clientId, opened, removed }) {
    const stored = prefs.getJSON(KEYS.sessionList, []) || [];
    super({
      sessions: Array.isArray(stored) ? stored : [],
      listed: false,
      activeId: prefs.get(KEYS.activeSession, '') || '',
      awaited: {},
      planDismissed: {},
    });
    Object.assign(this, { api, prefs, log, toast, clientId, opened, removed });
  }

  byId(id) { return this.state.sessions.find((s) => s.id === id) || null; }

  agentOf(id) { return this.byId(id)?.agentId; }

  open(id) {
    this.set({ activeId: id });
    this.prefs.set(KEYS.activeSession, id);
    if (id) this.opened(id);
  }

  close() {
    this.set({ activeId: '' });
    this.prefs.remove(KEYS.activeSession);
  }

  // store keeps the list in the browser, without the heavy fields.
  store() {
    if (!this.prefs.setJSON(KEYS.sessionList, this.state.sessions.map(slimSession))) this.log('session list not stored: browser storage is full');
  }

  // forget drops what the browser keeps of a session that is gone.
  forget(id) {
    if (!this.state.activeId && this.prefs.get(KEYS.activeSession, '') === id) this.prefs.remove(KEYS.activeSession);
  }

  // projects gives the agent's projects a session can run in ({projects, error}).
  projects() { return this.api.projects().then(projectsOf); }

  // resumable gives the conversations of a project that a new session can take up (a list,
  // empty when none or on failure).
  resumable(project, backend) {
    if (backend !== 'claude') return this.api.threads(project, backend);
    return this.api.claudeSessions(project).then(claudeSessionsOf);
  }

  async create(form) {
    const r = await this.api.createSession(form);
    // The form shows why; a toast would cover it.
    if (!r.ok) return { error: `Could not create the session: ${r.detail || r.error}` };
    const s = r.session;
    if (!this.byId(s.id)) this.set({ sessions: [s, ...this.state.sessions] });
    this.prefs.set(KEYS.newSessionBackend, form.backend || 'claude');
    this.open(s.id);
    return { session: s };
  }

  async update(id, fields) {
    const r = await this.api.patchSessionResult(id, fields, this.agentOf(id));
    if (!r.ok) {
      const what = fields.name !== undefined ? 'rename the session' : 'change the session';
      this.toast(`Could not ${what} — ${refusal(r)}`, 'error');
      return false;
    }
    this.set(markSession(this.state, id, fields));
    return true;
  }

  async stop(id) {
    const r = await this.api.stopSession(id, this.agentOf(id));
    if (!r.ok) this.toast('Could not stop the session', 'error');
  }

  async remove(id) {
    const r = await this.api.deleteSessionResult(id, this.agentOf(id));
    if (!r.ok) { this.toast(`Could not delete the session — ${refusal(r)}`, 'error'); return false; }
    this.removed(id);
    return true;
  }

  async answer(sessionId, body) {
    const r = await this.api.permission(sessionId, body, this.clientId(), this.agentOf(sessionId));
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
    const r = await this.api.dismissPlan(sessionId, this.clientId(), this.agentOf(sessionId));
    if (!r.ok) this.toast('Could not dismiss the plan', 'error');
  }

  // showPlan brings back a plan card the user dismissed: the turn still waits for its answer.
  showPlan(sessionId) {
    if (!(sessionId in this.state.planDismissed)) return;
    const planDismissed = { ...this.state.planDismissed };
    delete planDismissed[sessionId];
    this.set({ planDismissed });
  }
}

// refusal: why the agent did not do it; a call that got no answer was never refused.
function refusal(r) { return r.status === 0 ? 'agent unreachable' : 'agent rejected it'; }

// The session list is stored without the heavy fields (icons stay: they are the list's look).
function slimSession(s) {
  const { awaiting, ...rest } = s;
  return awaiting ? { ...rest, awaiting: { kind: awaiting.kind, toolName: awaiting.toolName, requestId: awaiting.requestId } } : rest;
}
