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

// SEALED_EVENTS_PATH: the stream a paired page asks the web host for. EventSource cannot
// send the end-to-end marker header, so the query asks the host to mark the tunnelled
// request; the agent then seals every piece of the stream (see SealedSource).
export const SEALED_EVENTS_PATH = '/v2/events?e2e=1';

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

// SealedSource is a paired page's event stream through the web host. The agent seals each
// piece of the stream as it reads it, so a piece may cut an event, a line or a character
// anywhere; the host hands every piece on as an unnamed event whose data is the envelope.
// The pieces are opened in order and their text parsed as an event stream again, whose
// events reach the listeners as an EventSource's would. Only the host's own events
// ("offline", "agent_status") may arrive plain. An event of the agent's that arrives plain,
// or a piece that is no envelope, means the seal was stripped on the way: the stream ends
// as an error and onRefused is told. A piece that does not open ends the stream as an
// error too; either way it is opened afresh from "hello".
//   new SealedSource(new EventSource(SEALED_EVENTS_PATH), (env) => e2e.openBytes(env), log, toast)
export const HOST_EVENTS = ['offline', 'agent_status'];
export const UNSEALED_STREAM_ERROR = 'The event stream came back without its end-to-end seal and was refused';

export class SealedSource {
  constructor(inner, openBytes, log = () => {}, onRefused = () => {}) {
    this.inner = inner;
    this.openBytes = openBytes;
    this.log = log;
    this.onRefused = onRefused;
    this.listeners = new Map();
    this.onerror = null;
    this.onopen = null;
    this.failed = false;
    this.chain = Promise.resolve();
    this.decoder = new TextDecoder();
    this.rest = '';   // text after the last complete line
    this.type = '';   // the event being read: its name and data lines
    this.data = '';
    this.first = true;
    inner.onerror = () => this.onerror && this.onerror();
    inner.onopen = () => this.onopen && this.onopen();
    for (const name of EVENT_NAMES) {
      inner.addEventListener(name, (e) => this.inOrder(() => (HOST_EVENTS.includes(name)
        ? this.dispatch(name, e.data)
        : this.refuse(`a "${name}" event came unsealed`))));
    }
    inner.addEventListener('message', (e) => this.piece(e.data));
  }

  get readyState() { return this.failed ? CLOSED : this.inner.readyState; }

  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }

  close() {
    this.failed = true;
    this.listeners.clear();
    this.inner.close();
  }

  dispatch(name, data) {
    for (const fn of this.listeners.get(name) || []) fn({ data });
  }

  // inOrder runs fn after every piece that came before has been opened and parsed.
  inOrder(fn) {
    this.chain = this.chain.then(() => (this.failed ? undefined : fn()));
  }

  piece(raw) {
    let env = null;
    try { env = JSON.parse(raw); } catch { /* not JSON */ }
    if (!env || typeof env.envelope !== 'string') {
      this.inOrder(() => this.refuse('a piece is not an envelope'));
      return;
    }
    this.inOrder(async () => {
      let bytes;
      try {
        bytes = await this.openBytes(env);
      } catch (e) {
        this.fail(`a piece did not open: ${e.message || e}`);
        return;
      }
      if (!this.failed) this.feed(this.decoder.decode(bytes, { stream: true }));
    });
  }

  // fail ends the stream as an error; nothing after it is delivered.
  fail(why) {
    this.log(`sealed stream: ${why}`);
    this.failed = true;
    this.inner.close();
    this.onerror && this.onerror();
  }

  refuse(why) {
    this.fail(why);
    this.onRefused(UNSEALED_STREAM_ERROR);
  }

  // feed parses stream text: lines end in CRLF, LF or CR (a CR at the very end waits for
  // the next piece, which may begin with its LF); a blank line ends an event.
  feed(text) {
    let s = this.rest + text;
    if (this.first && s) {
      if (s[0] === '\uFEFF') s = s.slice(1);
      this.first = false;
    }
    const eol = /\r\n|\r(?!$)|\n/g;
    let start = 0;
    for (let m = eol.exec(s); m; m = eol.exec(s)) {
      this.line(s.slice(start, m.index));
      start = eol.lastIndex;
    }
    this.rest = s.slice(start);
  }

  line(l) {
    if (l === '') {
      if (this.data !== '') this.dispatch(this.type || 'message', this.data.slice(0, -1));
      this.type = this.data = '';
      return;
    }
    if (l[0] === ':') return;
    const colon = l.indexOf(':');
    const field = colon < 0 ? l : l.slice(0, colon);
    let value = colon < 0 ? '' : l.slice(colon + 1);
    if (value[0] === ' ') value = value.slice(1);
    if (field === 'event') this.type = value;
    else if (field === 'data') this.data += value + '\n';
  }
}
