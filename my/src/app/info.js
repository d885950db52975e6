// The agent's info (/v2/info): its backends and their models, its MCP servers, the account.
// A failed request, or a backend that lists no models yet (Codex a few seconds after the
// agent started), is asked again, a few times; every greeting of the agent asks afresh.
import { Store } from './store.js';
import { checkAccount, KEYS } from '../data/storage.js';
import { modelsFor } from '../data/models.js';

const INFO_RETRIES = 8;
const INFO_RETRY_MS = 500;

export class AgentInfo extends Store {
  // db(): the database's object stores; loaded(info): the info came.
  constructor({ win, mode, api, prefs, clock, db, loaded }) {
    // The backends and models of the last answer stand in until the agent answers (an
    // offline start names the models as the agent's list did).
    const kept = prefs.getJSON(KEYS.agentInfo, null);
    super({ info: kept && typeof kept === 'object' && Array.isArray(kept.backends) ? kept : null });
    Object.assign(this, { win, mode, api, prefs, clock, db, loaded });
    this.gen = 0;
    this.asking = false;
  }

  // load asks for the info; a failure, or a chosen backend that lists no models, asks
  // again a few times. A newer load takes over from one still running.
  async load(attempt = 0) {
    this.clock.clearTimeout(this.timer);
    const gen = ++this.gen;
    this.asking = true;
    const r = await this.api.info();
    if (gen !== this.gen) return;
    this.asking = false;
    if (!r.ok || !r.data) { this.again(attempt); return; }
    const info = r.data;
    if (this.mode.kind === 'hosted') {
      // Another account's page: what the browser kept of the last one is dropped first.
      const account = info.user?.slug || info.user?.email || (typeof info.user === 'string' ? info.user : '');
      if (await checkAccount(this.prefs, this.db(), account)) { this.win.location.reload(); return; }
    }
    this.set({ info });
    this.prefs.setJSON(KEYS.agentInfo, { models: info.models, backends: info.backends });
    this.loaded(info);
    const backend = this.modelsWanted || this.prefs.get(KEYS.newSessionBackend, 'claude');
    if (modelsFor(info, backend).length === 0) this.again(attempt);
  }

  again(attempt) {
    if (attempt < INFO_RETRIES) this.timer = this.clock.setTimeout(() => this.load(attempt + 1), INFO_RETRY_MS);
  }

  // greeted: the agent greeted a new stream (it may have restarted, with other backends or
  // models); the start's own request, still out, answers for the first greeting.
  greeted() {
    if (!this.asking) this.load();
  }

  // wantModels: the new-session form chose a backend; while it lists no models (or no info
  // came at all) the info is fetched again (the retries of the start were for the backend
  // chosen last time).
  wantModels(backend) {
    this.modelsWanted = backend;
    if (this.state.info && modelsFor(this.state.info, backend).length) return;
    this.load();
  }
}
