// The toasts: short notes at the foot of the page, each gone after a few seconds.
import { Store } from './store.js';
import { newUUID } from '../data/uuid.js';

const SHOWN_MS = 5000;

export class Toasts extends Store {
  constructor(clock) {
    super({ list: [] });
    this.clock = clock;
  }

  toast(text, kind = 'info') {
    const id = newUUID();
    this.set({ list: [...this.state.list, { id, text, kind }] });
    this.clock.setTimeout(() => this.set({ list: this.state.list.filter((t) => t.id !== id) }), SHOWN_MS);
  }
}
