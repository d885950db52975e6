// Pairing: the end-to-end set-up a pairing link's fragment starts, and its outcome
// ({fingerprint, status}) for the settings to show.
import { Store } from './store.js';
import { pairFromAddress } from '../data/e2e.js';

export class Pairing extends Store {
  constructor({ win, mode, api, e2e, log, toast }) {
    super({ e2e: null });
    Object.assign(this, { win, mode, api, e2e, log, toast });
  }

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
}
