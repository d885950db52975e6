// Store holds the state of one concern of the page. The state is replaced, never changed
// in place, so a view tells what changed by identity; its subscribers are told after each
// replacement. Components read a store through ui/useStore.js, each the part it shows.
export class Store {
  constructor(state) {
    this.state = state;
    this.listeners = new Set();
  }

  subscribe(fn) { this.listeners.add(fn); return () => this.listeners.delete(fn); }

  // set gives the store a new state with the fields of patch; a patch that changes no field
  // leaves the state, and the views that read it, as they were.
  set(patch) {
    if (Object.keys(patch).every((k) => this.state[k] === patch[k])) return;
    this.state = { ...this.state, ...patch };
    this.tell();
  }

  // tell calls the subscribers, with now true when the change is to be drawn at once
  // rather than with the next frame.
  tell(now = false) {
    for (const fn of this.listeners) fn(now);
  }
}
