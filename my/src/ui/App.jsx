// The page: the session list beside (desktop) or before (phone) the open conversation,
// the sheets for new sessions, settings and files, and the toasts.
import { useEffect, useState } from 'preact/hooks';
import { SessionList } from './SessionList.jsx';
import { Conversation } from './Conversation.jsx';
import { NewSession } from './NewSession.jsx';
import { SessionSettings } from './SessionSettings.jsx';
import { FilesPanel } from './FilesPanel.jsx';
import { Settings, applyLook } from './Settings.jsx';

export function useController(app) {
  const [state, setState] = useState(app.state);
  useEffect(() => app.subscribe((s) => setState(s)), [app]);
  return state;
}

// App is the one component given the controller: it draws the page from the controller's
// state and hands each part the data it shows and the controller's actions.
export function App({ app }) {
  const state = useController(app);
  const { actions, prefs } = app;
  const [sheet, setSheet] = useState(null);
  useEffect(() => {
    applyLook(prefs);
    const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
    const onChange = () => applyLook(prefs);
    mq?.addEventListener?.('change', onChange);
    return () => mq?.removeEventListener?.('change', onChange);
  }, []);
  const session = state.sessions.find((s) => s.id === state.activeId) || null;
  return (
    <div class={`layout${session ? ' has-session' : ''}`}>
      <SessionList sessions={state.sessions} listed={state.listed} activeId={state.activeId} awaited={state.awaited} connection={state.connection}
        onOpen={(id) => actions.openSession(id)} onNew={() => setSheet('new')} onSettings={() => setSheet('settings')} />
      {session
        ? <Conversation actions={actions} mode={app.mode.kind} prefs={prefs} state={state} session={session} onBack={() => actions.closeSession()} onSettings={() => setSheet('session')} />
        : <main class="conversation placeholder"><div class="empty-conv">Choose a session or start a new one.</div></main>}
      {sheet === 'new' && <NewSession actions={actions} prefs={prefs} info={state.info} sessions={state.sessions} onClose={() => setSheet(null)} />}
      {sheet === 'settings' && <Settings actions={actions} prefs={prefs} canPush={app.canPush()} local={app.mode.kind === 'local'} canLogOut={app.canLogOut()} rateLimit={state.rateLimit} e2e={state.e2e} onClose={() => setSheet(null)} />}
      {sheet === 'session' && session && <SessionSettings actions={actions} session={session} info={state.info} onClose={() => setSheet(null)} onFiles={() => setSheet('files')} />}
      {sheet === 'files' && session && <FilesPanel actions={actions} session={session} onClose={() => setSheet(null)} />}
      <div class="toasts" aria-live="assertive">
        {state.toasts.map((t) => <div key={t.id} class={`toast ${t.kind}`}>{t.text}</div>)}
      </div>
    </div>
  );
}
