// Test doubles for the data layer: a clock driven by hand, a fetch that answers from a
// handler and records the calls, and an EventSource whose events a test pushes.
export class FakeClock {
  constructor(start = 1_000_000) { this.t = start; this.timers = []; this.next = 1; }
  now() { return this.t; }
  setTimeout(fn, ms) { const id = this.next++; this.timers.push({ id, at: this.t + ms, fn }); return id; }
  clearTimeout(id) { this.timers = this.timers.filter((x) => x.id !== id); }
  setInterval(fn, ms) {
    const id = this.next++;
    const tick = () => { this.timers.push({ id, at: this.t + ms, fn: () => { tick(); fn(); } }); };
    tick();
    return id;
  }
  clearInterval(id) { this.clearTimeout(id); }
  pending() { return this.timers.length; }
  // advance moves time forward, running each due timer in time order and letting the
  // promises it starts settle before the next.
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      await settle();
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const due = this.timers[0];
      if (!due || due.at > end) break;
      this.timers.shift();
      this.t = due.at;
      due.fn();
    }
    this.t = end;
    await settle();
  }
}

export async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
}

export function jsonResponse(status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  const h = new Map(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  return {
    ok: status >= 200 && status < 300,
    status,
    text: async () => text,
    headers: { get: (k) => h.get(k.toLowerCase()) ?? null, forEach: (fn) => h.forEach((v, k) => fn(v, k)) },
  };
}

// fakeFetch(handler): handler({method, url, headers, body}) gives [status, body] or a
// promise of it; fetch.calls lists every request.
export function fakeFetch(handler) {
  const fetch = async (url, init = {}) => {
    const call = { method: init.method || 'GET', url, headers: { ...(init.headers || {}) }, body: init.body, credentials: init.credentials };
    fetch.calls.push(call);
    const [status, body, headers] = await handler(call);
    return jsonResponse(status, body, headers);
  };
  fetch.calls = [];
  return fetch;
}

export class FakeEventSource {
  constructor() { this.readyState = 0; this.listeners = new Map(); this.onerror = null; this.closed = false; }
  addEventListener(name, fn) { if (!this.listeners.has(name)) this.listeners.set(name, []); this.listeners.get(name).push(fn); }
  emit(name, payload) {
    this.readyState = 1;
    for (const fn of this.listeners.get(name) || []) fn({ data: typeof payload === 'string' ? payload : JSON.stringify(payload) });
  }
  fail(closed) { this.readyState = closed ? 2 : 0; this.onerror && this.onerror(); }
  close() { this.readyState = 2; this.closed = true; }
}
