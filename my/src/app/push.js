// Push notifications (hosted page): the browser's subscription, handed to the web host,
// which pushes what the service worker shows while no window of the app is visible.
import { KEYS } from '../data/storage.js';
import { pushKeyOf } from '../data/replies.js';

export class Push {
  constructor({ win, mode, api, prefs, log }) {
    Object.assign(this, { win, mode, api, prefs, log });
  }

  available() { return this.mode.kind === 'hosted' && !!this.win.navigator?.serviceWorker && typeof this.win.PushManager === 'function'; }

  // set turns them on or off; it gives an error text, or '' when done.
  async set(on) {
    try {
      const reg = await this.win.navigator.serviceWorker.ready;
      const current = await reg.pushManager.getSubscription();
      if (!on) {
        if (current) {
          await this.api.pushUnsubscribe(current.endpoint);
          await current.unsubscribe();
        }
        this.prefs.set(KEYS.push, 'off');
        return '';
      }
      if (await this.win.Notification?.requestPermission?.() === 'denied') return 'Notifications are blocked for this site';
      const key = await this.api.pushKey();
      const publicKey = pushKeyOf(key);
      if (!publicKey) return `Could not turn notifications on: ${key.status === 0 ? 'web host unreachable' : `no key (${key.status})`}`;
      const sub = current || await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: base64UrlBytes(publicKey) });
      const r = await this.api.pushSubscribe(sub.toJSON());
      if (!r.ok) return `Could not turn notifications on (${r.status})`;
      this.prefs.set(KEYS.push, 'on');
      return '';
    } catch (e) {
      this.log(`push: ${e.message || e}`);
      return 'This browser cannot receive notifications here';
    }
  }
}

function base64UrlBytes(s) {
  const b = atob(s.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(s.length / 4) * 4, '='));
  return Uint8Array.from(b, (c) => c.charCodeAt(0));
}
