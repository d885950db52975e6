// The account the page is signed in with: a hosted page or a native app has one to leave;
// the local page has none.
import { LOGIN_PATH } from '../data/api.js';

export class Account {
  constructor({ win, mode, api, bridge, log }) {
    Object.assign(this, { win, mode, api, bridge, log });
  }

  canLogOut() { return this.mode.kind !== 'local'; }

  // logout ends the account's session: the native app does it itself; the hosted page asks
  // the web host and goes to its login page either way.
  async logout() {
    if (this.mode.kind === 'native') { this.bridge?.post('logout', {}); return; }
    const r = await this.api.logout();
    if (!r.ok && r.status !== 401) this.log(`logout: ${r.status}`);
    this.win.location.assign(LOGIN_PATH);
  }
}
