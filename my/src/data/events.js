// The live-event stream: opens it (an EventSource, or the native app's stream through the
// bridge), hands every named event to onEvent with its parsed payload, keeps the time of
// the last traffic, and reconnects: 3 s after the browser has given a stream up, at once
// when the page becomes visible after 30 s of silence or while disconnected, and when a
// visible page has heard nothing for 75 s (checked every 15 s; the agent pings every 30 s).
export const EVENT_NAMES = [
  'hello', 'sessions_update', 'permission_request', 'rate_limit', 'ping', 'user_message',
  'processing', 'stream', 'compaction_status', 'compaction', 'turn_done', 'permission_resolved',
  'plan_dismissed', 'session_killed', 'offline', 'agent_status',
];

export const DEFAULT_TIMINGS = { retryMs: 3000, visibleStaleMs: 30000, silenceMs: 75000, checkMs: 15000 };

const CLOSED = 2;

export class EventStream {
  // createSource(): an object like EventSource (addEventListener, onerror, onopen,
  // readyState, close). beforeReconnect(): resolves false to give up (hosted: logged out).
  // decrypt(payload): the decrypted payload (or a promise of it), for payloads that hold
  // "envelope"; events after one being opened wait for it, so the order stays.
  constructor({ createSource, clock, onEvent, onState = () => {}, isVisible = () => true,
    beforeReconnect = async () => true, decrypt = null, log = () => {}, timings = {} }) {
    this.createSource = createSource;
    this.clock = clock;
    this.onEvent = onEvent;
    this.onState = onState;
    this.isVisible = isVisible;
    this.beforeReconnect = beforeReconnect;
    this.decrypt = decrypt;
    this.log = log;
    this.t = { ...DEFAULT_TIMINGS, ...timings };
    this.source = null;
    this.state = 'disconnected';
    this.lastTraffic = 0;
    this.retryTimer = null;
    this.checkTimer = null;
    this.stopped = false;
    this.queued = [];  // events waiting for an envelope ahead of them to open
  }

  start() {
    this.stopped = false;
    this.open();
    if (!this.checkTimer) this.checkTimer = this.clock.setInterval(() => this.checkSilence(), this.t.checkMs);
  }

  stop() {
    this.stopped = true;
    this.closeSource();
    if (this.retryTimer) this.clock.clearTimeout(this.retryTimer);
    if (this.checkTimer) this.clock.clearInterval(this.checkTimer);
    this.retryTimer = this.checkTimer = null;
  }

  setState(s) {
    if (this.state === s) return;
    this.state = s;
    this.onState(s);
  }

  closeSource() {
    if (!this.source) return;
    const s = this.source;
    this.source = null;
    s.onerror = s.onopen = null;
    try { s.close(); } catch { /* already closed */ }
  }

  open() {
    this.closeSource();
    if (this.retryTimer) { this.clock.clearTimeout(this.retryTimer); this.retryTimer = null; }
    this.setState('connecting');
    this.lastTraffic = this.clock.now();
    let src;
    try {
      src = this.createSource();
    } catch (e) {
      this.log(`event stream: ${e.message || e}`);
      this.setState('disconnected');
      this.scheduleRetry();
      return;
    }
    this.source = src;
    for (const name of EVENT_NAMES) src.addEventListener(name, (e) => { if (this.source === src) this.receive(name, e.data); });
    src.onerror = () => {
      if (this.source !== src) return;
      this.setState('disconnected');
      if (src.readyState === CLOSED) this.scheduleRetry();
    };
  }

  scheduleRetry() {
    if (this.stopped || this.retryTimer) return;
    this.retryTimer = this.clock.setTimeout(async () => {
      this.retryTimer = null;
      let go = true;
      try { go = await this.beforeReconnect(); } catch { go = true; }
      if (go && !this.stopped) this.open();
    }, this.t.retryMs);
  }

  // receive takes one event from the source or the native bridge.
  receive(name, raw) {
    this.lastTraffic = this.clock.now();
    let data = raw;
    if (typeof raw === 'string') {
      try { data = JSON.parse(raw); } catch { data = null; }
    }
    if (data && typeof data === 'object' && 'envelope' in data && this.decrypt) {
      let opened;
      try { opened = this.decrypt(data); } catch { opened = data; /* left as it came */ }
      if (opened && typeof opened.then === 'function') {
        // WebCrypto opens asynchronously; later events wait so the order stays.
        this.queued.push([name, opened.then((v) => v ?? data, () => data)]);
        if (this.queued.length === 1) this.drain();
        return;
      }
      data = opened ?? data;
    }
    if (this.queued.length) {
      this.queued.push([name, Promise.resolve(data)]);
      return;
    }
    this.deliver(name, data);
  }

  async drain() {
    while (this.queued.length) {
      const [name, p] = this.queued[0];
      const data = await p;
      this.queued.shift();
      this.deliver(name, data);
    }
  }

  deliver(name, data) {
    if (name === 'hello' || name === 'ping') this.setState('connected');
    if (data === null || typeof data !== 'object') {
      this.log(`event ${name}: payload is not a JSON object`);
      if (name !== 'hello' && name !== 'ping') return;
      data = {};
    }
    try {
      this.onEvent(name, data);
    } catch (e) {
      this.log(`event ${name}: ${e.stack || e}`);
    }
  }

  // statusFromNative takes the native stream's state reports.
  statusFromNative(state) {
    if (state === 'disconnected') this.setState('disconnected');
  }

  silentFor() { return this.clock.now() - this.lastTraffic; }

  onVisible() {
    if (this.stopped) return;
    const closed = !this.source || this.source.readyState === CLOSED;
    if (this.silentFor() > this.t.visibleStaleMs || this.state === 'disconnected' || closed) this.open();
  }

  checkSilence() {
    if (this.stopped || !this.source || !this.isVisible()) return;
    if (this.silentFor() > this.t.silenceMs) {
      this.log('event stream: silent too long, reconnecting');
      this.open();
    }
  }
}

// NativeSource is the stream the host app opens: "sseConnect" starts it, onSSE feeds it.
export class NativeSource {
  constructor(bridge, token) {
    this.bridge = bridge;
    this.listeners = new Map();
    this.readyState = 0;
    this.onerror = null;
    this.onopen = null;
    bridge.onEvents(
      (name, data) => {
        this.readyState = 1;
        for (const fn of this.listeners.get(name) || []) fn({ data: typeof data === 'string' ? data : JSON.stringify(data) });
      },
      (state) => {
        if (state === 'disconnected') {
          this.readyState = 0;
          this.onerror && this.onerror();
        }
      },
    );
    bridge.post('sseConnect', { token: token || '' });
  }

  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }

  close() { this.readyState = CLOSED; this.listeners.clear(); }
}
