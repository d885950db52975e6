// The messages typed and not yet taken by the agent (data/outbox.js keeps and sends them):
// their states, and each session's list of them, replaced on every change.
import { Store } from './store.js';
import { Outbox, defaultSessionPath } from '../data/outbox.js';
import { isQuotaError } from '../data/storage.js';
import { newUUID } from '../data/uuid.js';

const NONE = Object.freeze([]);

export class OutboxStore extends Store {
  // sent(record, msgSeq): the agent took a message; changed(sessionId): a session's messages
  // in the outbox changed.
  constructor({ api, clock, log, toast, retryMs, sent, changed }) {
    super({ status: new Map(), bySession: new Map() });
    Object.assign(this, { api, clock, log, toast, retryMs, sent, changed });
    this.outbox = null;
  }

  // load opens the outbox on its object store; canSend(sessionId) tells whether a message
  // goes now.
  async load(store, canSend) {
    this.outbox = new Outbox({
      store,
      api: this.api,
      clock: this.clock,
      newId: () => newUUID(),
      log: this.log,
      canSend,
      sessionPath: (r, url) => (typeof url === 'string' && url.startsWith('/uploads/') ? this.api.mediaUrl(defaultSessionPath(r, url), r.agentId) : url),
      onNotice: (t) => this.toast(t, 'warn'),
      onChange: (r, status, extra) => this.onChange(r, status, extra),
      retryMs: this.retryMs,
    });
    await this.outbox.load();
    const bySession = new Map();
    for (const r of this.outbox.records.values()) if (!bySession.has(r.sessionId)) bySession.set(r.sessionId, this.outbox.forSession(r.sessionId));
    this.set({ bySession });
  }

  has(clientId) { return !!this.outbox?.records.has(clientId); }

  deliver() { this.outbox?.deliver(); }

  // pending gives a session's messages in the outbox, the same array until they change.
  pending(sessionId) { return this.state.bySession.get(sessionId) || NONE; }

  // add keeps a message to send; false when the browser could not keep it (the draft stays).
  async add(record) {
    try {
      await this.outbox.add(record);
      return true;
    } catch (e) {
      this.log(`outbox: ${e.message || e}`);
      this.toast(isQuotaError(e) ? 'Browser storage is full; your draft was kept' : 'Could not keep the message in the browser; your draft was kept', 'error');
      return false;
    }
  }

  onChange(r, status, extra = {}) {
    const m = new Map(this.state.status);
    if (status === 'sent') m.delete(r.id);
    else if (!(status === 'offline' && m.get(r.id) === 'queued')) m.set(r.id, status);
    const bySession = new Map(this.state.bySession).set(r.sessionId, this.outbox.forSession(r.sessionId));
    this.set({ status: m, bySession });
    if (status === 'sent') this.sent(r, extra.msgSeq);
    this.changed(r.sessionId);
  }
}
