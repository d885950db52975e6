// The notice of an event (data/notices.js) carried out: a chime, a vibration, or the host
// app's notification; repeats within a short time are dropped.
import { noticeFor, NoticeDeduper } from '../data/notices.js';
import { KEYS } from '../data/storage.js';

export class Notifier {
  // sessions: the session list store; historyLive(id): the session's history came from the
  // agent since the page started.
  constructor({ win, mode, prefs, bridge, clock, sessions, historyLive }) {
    Object.assign(this, { win, mode, prefs, bridge, sessions, historyLive });
    this.deduper = new NoticeDeduper(clock);
  }

  notify(name, d) {
    const { activeId } = this.sessions.state;
    const n = noticeFor(name, d, {
      historyLive: this.historyLive(activeId),
      openSessionId: activeId,
      sessionName: this.sessions.byId(d.sessionId)?.name || '',
      soundOff: this.prefs.get(KEYS.sound) === 'off',
      hidden: this.win.document?.visibilityState === 'hidden',
      native: this.mode.kind === 'native',
    });
    if (!this.deduper.admit(n)) return;
    if (n.sound) playChime(this.win);
    if (n.vibrate && this.win.navigator?.vibrate) { try { this.win.navigator.vibrate(n.vibrate); } catch { /* not allowed */ } }
    if (n.notification && this.bridge) this.bridge.post('showNotification', n.notification);
  }
}

let audioCtx = null;
function playChime(win) {
  try {
    const AC = win.AudioContext || win.webkitAudioContext;
    if (!AC) return;
    audioCtx = audioCtx || new AC();
    const o = audioCtx.createOscillator();
    const g = audioCtx.createGain();
    o.frequency.value = 880;
    g.gain.setValueAtTime(0.0001, audioCtx.currentTime);
    g.gain.exponentialRampToValueAtTime(0.15, audioCtx.currentTime + 0.01);
    g.gain.exponentialRampToValueAtTime(0.0001, audioCtx.currentTime + 0.25);
    o.connect(g).connect(audioCtx.destination);
    o.start();
    o.stop(audioCtx.currentTime + 0.3);
  } catch { /* no sound */ }
}
