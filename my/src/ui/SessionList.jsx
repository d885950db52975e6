// The session list: identicon, emoji, name, project, status and what the session waits for.
import { useMemo } from 'preact/hooks';
import { sanitizeSVG } from './sanitize.js';
import { relativeTime, parseTime } from './format.js';
import { Icon } from './icons.jsx';
import { backendName } from '../data/models.js';
import { memo } from './memo.js';
import { useStore } from './useStore.js';

const STATUS_TEXT = { awaiting: 'needs you', working: 'working', done: 'done', idle: 'new' };

function awaitingText(s, awaited) {
  const req = awaited || s.awaiting?.request;
  const kind = s.awaiting?.kind || (req && (req.toolName === 'AskUserQuestion' ? 'question' : /^ExitPlanMode/.test(req.toolName || '') ? 'plan' : 'permission'));
  if (!kind) return '';
  if (kind === 'question') return 'Has a question for you';
  if (kind === 'plan') return 'Plan ready for your review';
  const tool = s.awaiting?.toolName || req?.toolName;
  return tool ? `Needs approval: ${tool}` : 'Needs your approval';
}

export function SessionIcon({ session }) {
  const svg = useMemo(() => (session.icon ? sanitizeSVG(session.icon) : ''), [session.icon]);
  if (svg) return <span class="session-icon-box" aria-hidden="true" dangerouslySetInnerHTML={{ __html: svg }} />;
  return <span class="session-icon-box fallback" aria-hidden="true">{(session.name || '?').slice(0, 1).toUpperCase()}</span>;
}

// The list reads the sessions and the connection itself (ui/useStore.js).
export const SessionList = memo(function SessionList({ stores, onOpen, onNew, onSettings }) {
  const { sessions, listed, activeId, awaited } = useStore(stores.sessions, listFields);
  const connection = useStore(stores.connection, (s) => s.connection);
  const sorted = useMemo(() => [...sessions].sort((a, b) => rank(a, awaited) - rank(b, awaited) || parseTime(b.updatedAt) - parseTime(a.updatedAt)), [sessions, awaited]);
  return (
    <nav class="sidebar" aria-label="Sessions">
      <header class="bar">
        <div class="brand"><span class={`conn-dot ${connection}`} title={connection} role="img" aria-label={`Connection: ${connection}`} />Vantle</div>
        <button type="button" class="icon-btn" aria-label="Settings" onClick={onSettings}><Icon name="gear" /></button>
        <button type="button" class="btn primary small" onClick={onNew}><Icon name="plus" size={16} /> New</button>
      </header>
      {connection === 'disconnected' && <div class="banner warn">Agent unreachable — showing what was cached</div>}
      <ul class="session-list">
        {sorted.length === 0 && <li class="empty">{listed ? 'No sessions yet. Start one with New.' : 'Loading sessions…'}</li>}
        {sorted.map((s) => {
          const wait = awaitingText(s, awaited[s.id]);
          const status = awaited[s.id] ? 'awaiting' : s.status || 'idle';
          return (
            <li key={s.id}>
              <button type="button" class={`session-item${s.id === activeId ? ' active' : ''}`} onClick={() => onOpen(s.id)} aria-current={s.id === activeId ? 'true' : undefined}>
                <SessionIcon session={s} />
                <span class="session-main">
                  <span class="session-name">{s.emoji ? `${s.emoji} ` : ''}{s.name || s.project || 'Session'}</span>
                  <span class="session-sub">{wait || [s.project, backendName(s.backend)].filter(Boolean).join(' · ')}</span>
                </span>
                <span class="session-meta">
                  <span class={`status status-${status}`}>{status === 'working' && <span class="spinner small" />}{STATUS_TEXT[status] || status}</span>
                  <span class="muted small">{relativeTime(parseTime(s.updatedAt))}</span>
                  {Array.isArray(s.agents) && s.agents.length > 0 && <span class="muted small">{s.agents.length} sub-agent{s.agents.length > 1 ? 's' : ''}</span>}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </nav>
  );
});

const listFields = ({ sessions, listed, activeId, awaited }) => ({ sessions, listed, activeId, awaited });

function rank(s, awaited) {
  if (awaited[s.id] || s.status === 'awaiting') return 0;
  if (s.status === 'working') return 1;
  return 2;
}
