// The page: the session list beside (desktop) or before (phone) the open conversation,
// the sheets for new sessions, settings and files, and the toasts.
import { useEffect } from 'preact/hooks';
import { SessionList } from './SessionList.jsx';
import { Conversation } from './Conversation.jsx';
import { NewSession } from './NewSession.jsx';
import { SessionSettings } from './SessionSettings.jsx';
import { FilesPanel } from './FilesPanel.jsx';
import { Settings, applyLook } from './Settings.jsx';
import { useStore } from './useStore.js';

// App is the one component given the page (app/page.js): it draws the page from its stores
// and hands each part the data it shows and the actions it uses.
export function App({ page }) {
  const { sessions, listed, activeId, awaited, planDismissed } = useStore(page.sessions);
  const { connection } = useStore(page.connection);
  const { info } = useStore(page.info);
  const { rateLimit } = useStore(page.usage);
  const { e2e } = useStore(page.pairing);
  const { shared } = useStore(page.share);
  const { list: toasts } = useStore(page.toasts);
  const { sheet } = useStore(page.navigation);
  const { actions, prefs, mode } = page;
  const setSheet = actions.sheets.show;
  useEffect(() => {
    applyLook(prefs);
    const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
    const onChange = () => applyLook(prefs);
    mq?.addEventListener?.('change', onChange);
    return () => mq?.removeEventListener?.('change', onChange);
  }, []);
  const session = sessions.find((s) => s.id === activeId) || null;
  const close = actions.sheets.close;
  return (
    <div class={`layout${session ? ' has-session' : ''}`}>
      <SessionList sessions={sessions} listed={listed} activeId={activeId} awaited={awaited} connection={connection}
        onOpen={actions.sessionList.open} onNew={() => setSheet('new')} onSettings={() => setSheet('settings')} />
      {session
        ? <Conversation conversation={page.conversations.of(session.id)} actions={actions.conversation} promptActions={actions.prompt} composerActions={actions.composer} mode={mode.kind} prefs={prefs} session={session}
            request={awaited[session.id]} planDismissed={planDismissed[session.id]} connection={connection} info={info} rateLimit={rateLimit} shared={shared}
            onBack={actions.conversation.close} onSettings={() => setSheet('session')} />
        : <main class="conversation placeholder"><div class="empty-conv">Choose a session or start a new one.</div></main>}
      {sheet === 'new' && <NewSession actions={actions.newSession} prefs={prefs} info={info} sessions={sessions} onClose={close} />}
      {sheet === 'settings' && <Settings actions={actions.settings} prefs={prefs} canPush={page.push.available()} local={mode.kind === 'local'} canLogOut={page.account.canLogOut()} rateLimit={rateLimit} e2e={e2e} onClose={close} />}
      {sheet === 'session' && session && <SessionSettings actions={actions.sessionSettings} session={session} info={info} onClose={close} onFiles={() => setSheet('files')} />}
      {sheet === 'files' && session && <FilesPanel actions={actions.files} session={session} onClose={close} />}
      <div class="toasts" aria-live="assertive">
        {toasts.map((t) => <div key={t.id} class={`toast ${t.kind}`}>{t.text}</div>)}
      </div>
    </div>
  );
}
