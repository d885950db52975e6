// The live events' effect on the page's state, as a pure function: reduceEvent takes the
// state and one event and gives the next state and the side effects to run (deliver the
// outbox, refresh a history, notify, store the session list...), which the page (app/page.js)
// carries out. Nothing passed in is changed: a session's live part is copied before the
// event is folded into it (for a streamed delta, only the message being built).
//
// state: {connection, clientId, resync (a greeting came, its session list not yet), sessions, listed (the agent's list has come), awaited, planDismissed, rateLimit, agentsOffline,
//         outboxStatus (Map), activeId}; lives: Map of session ID to its live part (live.js).
// ctx: {now, inOutbox(clientId)}.
import { emptyLive, forkLive, applyStream, applyTurnDone, addUserMessage, applyProcessing, endTurn } from './live.js';

// reduceEvent gives {state, lives, effects, inPlace}; state and lives are the very objects
// passed in when the event changes nothing of them, so the caller redraws only what changed;
// inPlace: only the message being built grew within the blocks it shows (applyStream), the
// page's state unchanged, so drawing that message again is all the event asks.
export function reduceEvent(state, lives, name, d, ctx) {
  const r = { state, lives, effects: [], inPlace: false };
  const sid = d?.sessionId;
  const patch = (p) => { if (Object.keys(p).length) r.state = { ...r.state, ...p }; };
  // live gives the session's live part, copied once for this event: whole, or as fork copies
  // it for an event that changes only the message being built.
  let copied = null;
  const live = (fork = structuredClone) => {
    if (!copied) {
      const prev = r.lives.get(sid);
      copied = prev ? fork(prev) : emptyLive();
      r.lives = new Map(r.lives).set(sid, copied);
    }
    return copied;
  };
  switch (name) {
    case 'hello':
      patch({ clientId: d.clientId || '', connection: 'connected', resync: true });
      r.effects.push({ kind: 'deliver' }, { kind: 'greeted' });
      if (state.activeId) r.effects.push({ kind: 'refresh', sessionId: state.activeId });
      break;
    case 'sessions_update':
      if (Array.isArray(d.sessions)) {
        patch({ ...withSessionList(r.state, d.sessions), listed: true });
        r.effects.push({ kind: 'storeSessions' });
        // The first list after a greeting is the truth about the turns: one that ended
        // while the stream was away is over, though its end was never heard.
        if (state.resync) {
          patch({ resync: false });
          for (const s of r.state.sessions) {
            if (s.processing || !r.lives.get(s.id)?.working) continue;
            const l = structuredClone(r.lives.get(s.id));
            endTurn(l);
            r.lives = new Map(r.lives).set(s.id, l);
            r.effects.push({ kind: 'refresh', sessionId: s.id, turnOver: true });
          }
        }
      }
      r.effects.push({ kind: 'deliver' }, { kind: 'startAction' });
      break;
    case 'user_message':
      if (!sid) return r;
      addUserMessage(live(), d);
      if (d.clientId && ctx.inOutbox(d.clientId)) patch({ outboxStatus: new Map(state.outboxStatus).set(d.clientId, 'queued') });
      break;
    case 'processing':
      if (!sid) return r;
      applyProcessing(live(), d);
      patch(markSession(r.state, sid, { status: 'working', processing: true }));
      break;
    case 'stream': {
      if (!sid) return r;
      const prev = r.lives;
      const out = applyStream(live(d.data?.type === 'stream_event' ? forkLive : structuredClone), d.data, d.ts);
      if (out.rateLimit) patch({ rateLimit: { ...(state.rateLimit || {}), ...out.rateLimit } });
      if (!out.changed && !out.newAssistant) {
        // Nothing to draw: the copy is dropped, a rate-limit report kept.
        return { state: r.state, lives: prev, effects: [], inPlace: false };
      }
      patch(markSession(r.state, sid, { status: state.awaited[sid] ? 'awaiting' : 'working', processing: true }));
      r.inPlace = out.inPlace && r.state === state;
      break;
    }
    case 'turn_done':
      if (!sid) return r;
      applyTurnDone(live(), d);
      patch(markSession(r.state, sid, { status: state.awaited[sid] ? 'awaiting' : 'done', processing: false }));
      r.effects.push({ kind: 'refresh', sessionId: sid, turnOver: true }, { kind: 'notify', name, data: d });
      break;
    case 'permission_request':
      if (!sid) return r;
      patch({ awaited: { ...state.awaited, [sid]: d } });
      r.effects.push({ kind: 'notify', name, data: d }, { kind: 'startAction' });
      break;
    case 'permission_resolved': {
      if (!sid) return r;
      const cur = state.awaited[sid];
      if (!d.requestId || !cur || cur.requestId === d.requestId) {
        const awaited = { ...state.awaited };
        delete awaited[sid];
        patch({ awaited });
      }
      break;
    }
    case 'plan_dismissed':
      if (!sid) return r;
      patch({ planDismissed: { ...state.planDismissed, [sid]: state.awaited[sid]?.requestId || true } });
      break;
    case 'compaction_status':
      if (!sid) return r;
      compactionStatus(live(), d, ctx.now);
      break;
    case 'compaction': {
      if (!sid) return r;
      const l = live();
      if (l.compactionCovered) l.compactionCovered = false;
      else l.items.push({ key: `c${++l.counter}`, role: 'marker', marker: { ts: ctx.now, preTokens: d.prevContext, postTokens: d.newContext, model: d.model } });
      break;
    }
    case 'session_killed':
      if (!sid) return r;
      return { ...withoutSession(r.state, r.lives, sid), effects: [{ kind: 'forget', sessionId: sid }] };
    case 'rate_limit':
      patch({ rateLimit: d.rateLimit ?? null });
      break;
    case 'offline':
    case 'agent_status': {
      const agent = d.agentId || d.agent || '';
      const online = name === 'agent_status' ? (d.online === true || d.status === 'online') : false;
      patch({ agentsOffline: { ...state.agentsOffline, [agent]: !online } });
      if (online) r.effects.push({ kind: 'deliver' });
      break;
    }
    default:
      return r;
  }
  // An event that changed only a session's live part keeps the state: only that session
  // is drawn again.
  return r;
}

function compactionStatus(live, d, now) {
  if (d.phase === 'start') {
    live.compaction = { preTokens: d.preTokens || 0, startedAt: d.ts || now, model: d.model || '' };
  } else if (d.phase === 'done') {
    const pre = d.preTokens || live.compaction?.preTokens || 0;
    live.compaction = null;
    live.compactionCovered = true;
    live.items.push({ key: `c${++live.counter}`, role: 'marker', marker: { ts: d.ts || now, preTokens: pre, postTokens: d.postTokens || 0, durationMs: d.durationMs || 0, trigger: d.trigger || '' } });
  }
}

// withSessionList: the agent's list replaces ours, and each session's awaited request with
// it (one the list only flags keeps the request already shown).
export function withSessionList(state, list) {
  const awaited = {};
  for (const s of list) {
    if (s && s.awaiting && s.awaiting.request && typeof s.awaiting.request === 'object') awaited[s.id] = s.awaiting.request;
    else if (s && s.awaiting && state.awaited[s.id]) awaited[s.id] = state.awaited[s.id];
  }
  return { sessions: list.filter((s) => s && typeof s.id === 'string'), awaited };
}

// markSession gives the session-list fields with one session's patched, or none when the
// patch changes nothing.
export function markSession(state, id, fields) {
  const i = state.sessions.findIndex((s) => s.id === id);
  if (i < 0) return {};
  const s = state.sessions[i];
  if (Object.entries(fields).every(([k, v]) => s[k] === v)) return {};
  const sessions = [...state.sessions];
  sessions[i] = { ...s, ...fields };
  return { sessions };
}

// withoutSession: the state and lives with one session gone; the open one is closed.
export function withoutSession(state, lives, id) {
  const awaited = { ...state.awaited };
  delete awaited[id];
  const next = { ...state, sessions: state.sessions.filter((s) => s.id !== id), awaited };
  if (state.activeId === id) next.activeId = '';
  const rest = new Map(lives);
  rest.delete(id);
  return { state: next, lives: rest };
}
