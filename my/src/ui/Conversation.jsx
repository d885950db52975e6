// One open session: its header, the conversation, the awaited prompt and the message box.
import { useMemo } from 'preact/hooks';
import { MessageList } from './MessageList.jsx';
import { Composer } from './Composer.jsx';
import { Prompt } from './Prompt.jsx';
import { SessionIcon } from './SessionList.jsx';
import { Icon } from './icons.jsx';
import { useStore } from './useStore.js';
import { memo } from './memo.js';
import { backendName, modelName } from '../data/models.js';

// 20 redraws a second keep a run of tool calls fluid.
const MIN_GAP = 50;

// id: the session open; conversation: its conversation store (app/conversations.js), redrawn
// paced. The conversation reads the session, the request it awaits, the plan dismissed (its
// request ID, or true), the connection and the agent's info from their stores itself, and
// is drawn again only when one of those changes, not with the rest of the page.
export const Conversation = memo(function Conversation({ id, stores, conversation, actions, promptActions, composerActions, mode, prefs, onBack, onSettings }) {
  const { session, request, planDismissed } = useStore(stores.sessions, (s) => ({ session: s.sessions.find((x) => x.id === id), request: s.awaited[id], planDismissed: s.planDismissed[id] }));
  const connection = useStore(stores.connection, (s) => s.connection);
  const info = useStore(stores.info, (s) => s.info);
  const limit = useStore(stores.usage, (s) => (limited(s.rateLimit) ? limitText(s.rateLimit) : ''));
  const { rows, live, notice } = useStore(conversation, undefined, { minGap: MIN_GAP });
  const ctx = useMemo(() => actions.messageCtx(id, session?.agentId), [id, session?.agentId]);
  if (!session) return null;
  const dismissed = request && planDismissed && (planDismissed === true || planDismissed === request.requestId);
  const working = !!session.processing || live.working;
  const connected = connection === 'connected';
  return (
    <main class="conversation" aria-label={session.name || 'Conversation'}>
      <header class="bar conv-bar">
        <button type="button" class="icon-btn back" aria-label="Back to sessions" onClick={onBack}><Icon name="back" /></button>
        <SessionIcon session={session} />
        <div class="conv-title">
          <div class="session-name">{session.emoji ? `${session.emoji} ` : ''}{session.name || 'Session'}</div>
          <div class="muted small">{[modelName(info, session.backend, session.model) || backendName(session.backend), session.project].filter(Boolean).join(' · ')}</div>
        </div>
        <span class={`status status-${request ? 'awaiting' : working ? 'working' : session.status || 'idle'}`}>{request ? 'needs you' : working ? 'working' : ''}</span>
        <button type="button" class="icon-btn" aria-label="Session settings" onClick={onSettings}><Icon name="more" /></button>
      </header>
      {!connected && <div class="banner warn">{connection === 'connecting' ? 'Connecting…' : 'Agent unreachable — messages wait and send when it is back'}</div>}
      {limit && <div class="banner warn">{limit}</div>}
      {notice && <div class="banner warn history-notice" role="status">{notice}</div>}
      {live.retry && <div class="banner">Retrying the model request{live.retry.attempt ? ` (${live.retry.attempt}/${live.retry.max || '?'})` : ''}…</div>}
      {/* One list a session: its scroll, paging and pinning start afresh on a switch. */}
      <MessageList key={id} rows={rows} ctx={ctx} onOlder={() => actions.loadOlder(id)}
        empty={<div class="empty-conv">Say what you would like done.</div>} />
      {/* No spinner while the reply's text streams in, which shows the turn at work: an
          animation is styled again at every frame the page draws. */}
      {working && !request && <div class="working-line">{!streamingText(rows) && <span class="spinner small" />} Working…</div>}
      {request && <Prompt actions={promptActions} sessionId={id} request={request} dismissed={dismissed} rows={rows} ctx={ctx} />}
      <Composer actions={composerActions} mode={mode} prefs={prefs} session={session} working={working} connected={connected} share={stores.share} />
    </main>
  );
});

// streamingText: the conversation's last row is a reply whose text is streaming in.
function streamingText(rows) {
  const m = rows.length ? rows[rows.length - 1].message : null;
  return !!m && m.status === 'streaming' && (m.content || []).some((b) => b && b.type === 'text' && b.text);
}

// limited: the provider's last rate-limit report says the account is held back.
function limited(rl) {
  return !!rl && typeof rl === 'object' && typeof rl.status === 'string' && rl.status !== 'allowed' && rl.status !== '';
}

function limitText(rl) {
  const until = Number(rl.resetsAt) > 0 ? ` until ${new Date(Number(rl.resetsAt) * 1000).toLocaleTimeString()}` : '';
  return `Rate limited${rl.rateLimitType ? ` (${rl.rateLimitType.replace(/_/g, ' ')})` : ''}${until}`;
}
