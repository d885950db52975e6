// The channel to a native host app. Messages to the native side are a name and one text
// argument, posted through the platform's message handler of that name
// (window.webkit.messageHandlers) or the method of that name on VantleNativeBridge. The
// native side calls back into window.__vantleBridge: onAPI answers an "api" message,
// onSSE delivers a live event, onSSEStatus reports the stream's state, onReply answers the
// request-reply channel.
export const REQUEST_TIMEOUT_MS = 15000;
export const REQUEST_METHODS = ['openExternal', 'openBuild', 'copyText', 'showNotification'];

export class NativeBridge {
  constructor(win, { clock, newId }) {
    this.win = win;
    this.clock = clock;
    this.newId = newId;
    this.apiWaiters = new Map();
    this.requestWaiters = new Map();
    this.sseHandlers = { event: null, status: null };
    const self = this;
    win.__vantleBridge = Object.assign(win.__vantleBridge || {}, {
      onAPI: (id, reply) => self.onAPI(id, reply),
      onSSE: (name, data) => self.sseHandlers.event && self.sseHandlers.event(name, data),
      onSSEStatus: (state) => self.sseHandlers.status && self.sseHandlers.status(state),
      onReply: (reply) => self.onReply(reply),
    });
  }

  available() {
    return !!(this.win.VantleNativeBridge || this.win.webkit?.messageHandlers);
  }

  // post hands one message to the native side; false when no channel takes it.
  post(name, arg) {
    const text = typeof arg === 'string' ? arg : JSON.stringify(arg ?? {});
    const handler = this.win.webkit?.messageHandlers?.[name];
    if (handler && typeof handler.postMessage === 'function') {
      handler.postMessage(text);
      return true;
    }
    const b = this.win.VantleNativeBridge;
    if (b && typeof b[name] === 'function') {
      b[name](text);
      return true;
    }
    return false;
  }

  // api sends one API call and resolves with {status, headers, body} when onAPI answers.
  api({ method, path, headers, body }) {
    const id = this.newId();
    return new Promise((resolve, reject) => {
      this.apiWaiters.set(id, resolve);
      if (!this.post('api', { id, method, path, headers: headers || {}, body: body ?? null })) {
        this.apiWaiters.delete(id);
        reject(new Error('native bridge unavailable'));
      }
    });
  }

  onAPI(id, reply) {
    const w = this.apiWaiters.get(id);
    if (!w) return;
    this.apiWaiters.delete(id);
    let r = reply;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch { r = { status: 0, headers: {}, body: r }; }
    }
    w({ status: Number(r?.status) || 0, headers: r?.headers || {}, body: r?.body ?? '' });
  }

  // request runs a method of the request-reply channel; it resolves with the result or
  // rejects with an Error whose code is one of the channel's error codes.
  request(method, args) {
    const id = this.newId();
    return new Promise((resolve, reject) => {
      const fail = (code, message) => {
        const e = new Error(message || code);
        e.code = code;
        reject(e);
      };
      const timer = this.clock.setTimeout(() => {
        this.requestWaiters.delete(id);
        fail('timeout', 'no reply from the app');
      }, REQUEST_TIMEOUT_MS);
      this.requestWaiters.set(id, { resolve, fail, timer });
      if (!this.post('request', { id, method, args: args ?? {} })) {
        this.clock.clearTimeout(timer);
        this.requestWaiters.delete(id);
        fail('unavailable', 'native bridge unavailable');
      }
    });
  }

  onReply(reply) {
    let r = reply;
    if (typeof r === 'string') {
      try { r = JSON.parse(r); } catch { return; }
    }
    const w = r && this.requestWaiters.get(r.id);
    if (!w) return;
    this.requestWaiters.delete(r.id);
    this.clock.clearTimeout(w.timer);
    if (r.error) w.fail(String(r.error.code || 'failed'), r.error.message);
    else if (r.ok === false) w.fail('failed');
    else w.resolve(r.result);
  }

  onEvents(onEvent, onStatus) {
    this.sseHandlers.event = onEvent;
    this.sseHandlers.status = onStatus;
  }
}
