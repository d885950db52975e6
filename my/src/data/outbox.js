// The outbox: every message the user sends is first written to the browser's database and
// shown as waiting; delivery passes post it until the agent confirms it with a positive
// msgSeq. The record's ID is both the transaction and the client ID, so a repeat after a
// lost reply, a reload or a reconnect is accepted once by the agent.
//
// store: {getAll(), put(record), delete(id)} (the "outbox" object store).
// canSend(sessionId): whether the session's agent is reachable now.
// onChange(record, status, extra): status "offline" (waiting to send), "waiting"
// (the gateway holds it for the agent), "sent" (confirmed; extra.msgSeq), "failed".
export const RETRY_MS = 15000;

export class Outbox {
  constructor({ store, api, clock, canSend = () => true, onChange = () => {}, onNotice = () => {},
    sessionPath = defaultSessionPath, log = () => {}, retryMs = RETRY_MS, newId }) {
    this.store = store;
    this.api = api;
    this.clock = clock;
    this.canSend = canSend;
    this.onChange = onChange;
    this.onNotice = onNotice;
    this.sessionPath = sessionPath;
    this.log = log;
    this.retryMs = retryMs;
    this.newId = newId;
    this.records = new Map();
    this.running = null;
    this.again = false;
    this.timer = null;
  }

  async load() {
    let all = [];
    try { all = (await this.store.getAll()) || []; } catch (e) { this.log(`outbox load: ${e.message || e}`); }
    for (const r of all) if (r && r.id && r.sessionId) this.records.set(r.id, r);
  }

  forSession(sessionId) {
    return [...this.records.values()].filter((r) => r.sessionId === sessionId).sort(byCreation);
  }

  // add writes a new record and starts a delivery. It rejects (and keeps nothing) when the
  // record cannot be stored, so the caller can keep the draft.
  async add({ sessionId, text, images = [], baselineSeq = 0, agentId = '' }) {
    // Creation times are kept strictly increasing, so the order of sending is the order typed.
    let createdAt = this.clock.now();
    for (const r of this.records.values()) if (r.createdAt >= createdAt) createdAt = r.createdAt + 1;
    const record = { id: this.newId(), sessionId, text, images, createdAt, baselineSeq, agentId };
    await this.store.put(record);
    this.records.set(record.id, record);
    this.onChange(record, 'offline');
    this.deliver();
    return record;
  }

  // deliver runs one pass; a call during a pass asks for one more pass after it.
  deliver() {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          await this.pass();
        } while (this.again);
      } finally {
        this.running = null;
        this.schedule();
      }
    })();
    return this.running;
  }

  schedule() {
    if (this.timer) { this.clock.clearTimeout(this.timer); this.timer = null; }
    if (this.records.size === 0) return;
    this.timer = this.clock.setTimeout(() => { this.timer = null; this.deliver(); }, this.retryMs);
  }

  stop() {
    if (this.timer) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  async pass() {
    const bySession = new Map();
    for (const r of [...this.records.values()].sort(byCreation)) {
      if (!bySession.has(r.sessionId)) bySession.set(r.sessionId, []);
      bySession.get(r.sessionId).push(r);
    }
    for (const [sessionId, recs] of bySession) {
      if (!this.canSend(sessionId, recs[0])) continue;
      for (const r of recs) {
        if (!(await this.sendOne(r))) break;
      }
    }
  }

  // sendOne posts one record; false stops this session's pass.
  async sendOne(r) {
    const images = [];
    let changed = false;
    for (const img of r.images || []) {
      if (img.url) { images.push(img); continue; }
      if (img.data === undefined || img.data === null) {
        changed = true;
        this.onNotice('An attachment of a waiting message is gone; the message is sent without it');
        continue;
      }
      const up = await this.api.upload({ data: img.data, name: img.name, type: img.type }, r.agentId);
      if (!up.ok) {
        this.log(`outbox upload: ${up.error}`);
        this.onChange(r, 'offline', { error: up.error });
        return false;
      }
      images.push({ name: img.name || up.reply.filename, isImage: !!img.isImage, url: up.reply.url, path: up.reply.path });
      changed = true;
    }
    if (changed) {
      // A new record, not a change of the one views already hold.
      r = { ...r, images };
      if (this.records.has(r.id)) this.records.set(r.id, r);
      try { await this.store.put(r); } catch (e) { this.log(`outbox save: ${e.message || e}`); }
    }
    const body = {
      text: r.text,
      images: images.map((i) => ({ path: i.path, url: this.sessionPath(r, i.url), filename: i.name, isImage: !!i.isImage })),
      clientId: r.id,
      txnId: r.id,
    };
    const res = await this.api.send(r.sessionId, body, r.agentId);
    if (!this.records.has(r.id)) return true;
    const d = res.data || {};
    if (res.ok && d.status === 'gateway_buffered' && d.txnId === r.id) {
      this.onChange(r, 'waiting');
      return true;
    }
    if (res.ok && Number(d.msgSeq) > 0) {
      this.records.delete(r.id);
      try { await this.store.delete(r.id); } catch (e) { this.log(`outbox delete: ${e.message || e}`); }
      this.onChange(r, 'sent', { msgSeq: Number(d.msgSeq), clientId: d.clientId });
      return true;
    }
    this.onChange(r, 'offline', { status: res.status });
    return false;
  }
}

function byCreation(a, b) { return (a.createdAt - b.createdAt) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0); }

// defaultSessionPath turns an upload address "/uploads/<name>" into the session's own
// upload route; other addresses stay as they are. The token and agent are added by the api.
export function defaultSessionPath(record, url) {
  if (typeof url !== 'string' || !url.startsWith('/uploads/')) return url;
  return `/v2/sessions/${encodeURIComponent(record.sessionId)}${url}`;
}
