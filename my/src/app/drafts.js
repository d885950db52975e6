// Drafts: the text and attachments of a session's message box, kept in the browser's
// database (in its local storage when the database fails), so nothing typed is lost.
import { KEYS } from '../data/storage.js';

export class Drafts {
  // db(): the database's object stores, once open (ready settles then).
  constructor({ prefs, log, ready, db }) {
    Object.assign(this, { prefs, log, ready, db });
  }

  async load(id) {
    await this.ready;
    try {
      const d = await this.db().drafts.get(id);
      if (!d) return { text: this.prefs.get(KEYS.draft(id), '') || '', files: [] };
      const files = [];
      for (const f of d.files || []) {
        const bytes = await this.db()['draft-files'].get(f.id).catch(() => null);
        if (bytes) files.push({ ...f, data: bytes.data, type: bytes.type });
      }
      return { text: d.text || '', files };
    } catch {
      return { text: this.prefs.get(KEYS.draft(id), '') || '', files: [] };
    }
  }

  async save(id, text, files) {
    await this.ready;
    try {
      for (const f of files) if (!f.stored) { await this.db()['draft-files'].put({ id: f.id, data: f.data, type: f.type }); f.stored = true; }
      await this.db().drafts.put({ sessionId: id, text, files: files.map((f) => ({ id: f.id, name: f.name, isImage: f.isImage })) });
      this.prefs.remove(KEYS.draft(id));
    } catch (e) {
      if (!this.prefs.set(KEYS.draft(id), text)) this.log(`draft: ${e.message || e}`);
    }
  }

  async clear(id, files = []) {
    try {
      await this.db().drafts.delete(id);
      for (const f of files) await this.db()['draft-files'].delete(f.id);
    } catch { /* nothing stored */ }
    this.prefs.remove(KEYS.draft(id));
  }
}
