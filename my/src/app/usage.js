// The provider's rate limits as last reported (by the info, or an event), and the agent's
// usage report.
import { Store } from './store.js';
import { usageOf } from '../data/replies.js';

export class Usage extends Store {
  constructor({ api }) {
    super({ rateLimit: null });
    this.api = api;
  }

  // report gives the usage report, or {error: status}.
  report() { return this.api.usage().then(usageOf); }
}
