// Transcription: a recording turned into text (data/transcribe.js), as this page's mode
// and settings allow.
import { transcribe } from '../data/transcribe.js';

export class Transcription {
  constructor({ win, mode, prefs }) {
    Object.assign(this, { win, mode, prefs });
  }

  transcribe(blob) { return transcribe(blob, { mode: this.mode.kind, prefs: this.prefs, fetch: this.win.fetch.bind(this.win) }); }
}
