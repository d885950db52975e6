// The connection to the agent: the event stream (plain, through the host app, or sealed
// across the web host once paired), its state, the client ID the agent's greeting gave,
// and which agents are offline. Whether a message can go now is decided here.
import { Store } from './store.js';
import { EventStream, NativeSource, SealedSource, SEALED_EVENTS_PATH } from '../data/events.js';

export class Connection extends Store {
  // onEvent(name, data): each event of the stream.
  constructor({ win, mode, api, bridge, e2e, clock, log, toast, timings, onEvent }) {
    super({ connection: 'connecting', clientId: '', resync: false, agentsOffline: {} });
    Object.assign(this, { win, mode, api, bridge, e2e, clock, log, toast, timings, onEvent });
  }

  start() {
    this.stream = new EventStream({
      clock: this.clock,
      createSource: () => this.createSource(),
      onEvent: (name, data) => this.onEvent(name, data),
      onState: (s) => this.set({ connection: s }),
      isVisible: () => this.win.document?.visibilityState !== 'hidden',
      beforeReconnect: () => this.beforeReconnect(),
      decrypt: (p) => (this.e2e.on ? this.e2e.openPayload(p) : p),
      log: this.log,
      timings: this.timings,
    });
    this.stream.start();
    this.win.document?.addEventListener?.('visibilitychange', () => {
      if (this.win.document.visibilityState === 'visible') this.stream.onVisible();
    });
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

  // canSend: a message of that session (null when unknown) goes now; the web host keeps
  // what it cannot hand on.
  canSend(session) {
    if (this.mode.kind === 'hosted') return true;
    return this.state.connection === 'connected' && !(session && this.state.agentsOffline[session.agentId]);
  }
}
