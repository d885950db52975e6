// The share sheet's hand-over: a start address with "share-target" finds the text and files
// the service worker left in the cache "vantle-share"; they wait for a message box.
import { Store } from './store.js';
import { withoutParams } from './address.js';

const SHARE_CACHE = 'vantle-share';

export class ShareTarget extends Store {
  constructor({ win, log }) {
    super({ shared: null }); // {text, files}
    Object.assign(this, { win, log });
  }

  async take() {
    const q = new URLSearchParams(this.win.location?.search || '');
    if (q.get('share-target') !== '1') return;
    withoutParams(this.win, ['share-target']);
    try {
      const cache = await this.win.caches.open(SHARE_CACHE);
      const meta = await (await cache.match(`/${SHARE_CACHE}/meta`))?.json();
      const files = [];
      for (const f of Array.isArray(meta?.files) ? meta.files : []) {
        const r = await cache.match(f.key);
        const type = String(f.type || '');
        if (r) files.push({ name: String(f.name || 'file'), type, isImage: type.startsWith('image/'), data: await r.blob() });
      }
      await this.win.caches.delete(SHARE_CACHE);
      if (meta?.text || files.length) this.set({ shared: { text: String(meta?.text || ''), files } });
    } catch (e) {
      this.log(`shared items: ${e.message || e}`);
    }
  }

  clear() { if (this.state.shared) this.set({ shared: null }); }
}
