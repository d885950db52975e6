// What a notification asks of the page: a start address with "session" (and "action":
// approve or deny, and "requestId", as a notification's buttons send), or a notification
// tapped while a window of the app is open (the service worker posts what it carried). Its
// session opens, and Approve or Deny answers the session's awaited request once it is known.
import { withoutParams } from './address.js';

export class StartActions {
  // sessions: the session list store; clientId(): the stream's client ID.
  constructor({ win, sessions, clientId }) {
    Object.assign(this, { win, sessions, clientId });
    this.pending = null;
  }

  takeFromAddress() {
    const loc = this.win.location;
    if (!loc?.search) return;
    const q = new URLSearchParams(loc.search);
    const session = q.get('session');
    if (!session) return;
    this.sessions.set({ activeId: session });
    this.pending = startAction(session, q.get('action'), q.get('requestId'));
    // The session stays in the address: it is the open session's (app/navigation.js).
    withoutParams(this.win, ['action', 'requestId']);
  }

  onWorkerMessage(m) {
    if (!m || typeof m !== 'object' || m.source !== 'vantle-sw' || typeof m.sessionId !== 'string' || !m.sessionId) return;
    if (this.sessions.state.activeId !== m.sessionId) this.sessions.open(m.sessionId);
    this.pending = startAction(m.sessionId, m.action, m.requestId);
    this.run();
  }

  // run answers the request once the session's awaited request (or its ID) is known.
  run() {
    const a = this.pending;
    if (!a) return;
    const req = this.sessions.state.awaited[a.sessionId];
    const s = this.sessions.byId(a.sessionId);
    if (!req && !(s && s.awaiting) && !(a.requestId && this.clientId())) return;
    this.pending = null;
    const requestId = a.requestId || req?.requestId || s?.awaiting?.requestId;
    this.sessions.answer(a.sessionId, requestId ? { behavior: a.behavior, requestId } : { behavior: a.behavior });
  }
}

// startAction: the answer a notification's action asks for (none for a tap on its body).
function startAction(sessionId, action, requestId) {
  const behavior = action === 'approve' || action === 'allow' ? 'allow' : action === 'deny' ? 'deny' : '';
  return behavior ? { sessionId, behavior, requestId: typeof requestId === 'string' ? requestId : '' } : null;
}
