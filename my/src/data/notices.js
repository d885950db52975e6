// The notices for a finished turn and for a permission request: whether to play a sound,
// whether to vibrate, and the system notification a hidden native page shows. A turn
// notice carries an ID (session, ":turn_done:", seq) and a repeat within 30 s is dropped;
// a permission notice has none and is always given.
export const DEDUPE_MS = 30000;
export const VIBRATION = [200, 100, 200];

export function turnDoneBody(outcome) {
  if (outcome === 'error') return 'Stopped with an error';
  if (outcome === 'interrupted') return 'Stopped';
  return 'Finished — your turn';
}

export function permissionBody(toolName) {
  if (toolName === 'AskUserQuestion') return 'Has a question for you';
  if (toolName === 'ExitPlanMode' || toolName === 'ExitPlanModeV2') return 'Plan ready for your review';
  if (!toolName) return 'Needs your approval';
  return `Needs approval: ${toolName}`;
}

// noticeFor gives {id, sound, vibrate, notification} for an event, or null when no notice
// is due. ctx: {sessionName, openSessionId, historyLive, soundOff, hidden, native}.
export function noticeFor(name, data, ctx) {
  if (!ctx.historyLive) return null;
  const sessionId = data.sessionId || '';
  let id = null;
  let body;
  if (name === 'turn_done') {
    id = `${sessionId}:turn_done:${data.seq ?? ''}`;
    body = turnDoneBody(data.outcome);
  } else if (name === 'permission_request') {
    body = permissionBody(data.toolName);
  } else {
    return null;
  }
  return {
    id,
    sound: !ctx.soundOff,
    vibrate: !ctx.soundOff && sessionId !== ctx.openSessionId ? VIBRATION : null,
    notification: ctx.hidden && ctx.native ? { id, title: ctx.sessionName || 'Vantle', body, sessionId } : null,
  };
}

export class NoticeDeduper {
  constructor(clock, windowMs = DEDUPE_MS) { this.clock = clock; this.windowMs = windowMs; this.seen = new Map(); }

  // admit is false for a notice whose ID was given within the window.
  admit(notice) {
    if (!notice) return false;
    if (!notice.id) return true;
    const now = this.clock.now();
    for (const [k, t] of this.seen) if (now - t >= this.windowMs) this.seen.delete(k);
    if (this.seen.has(notice.id)) return false;
    this.seen.set(notice.id, now);
    return true;
  }
}
