// The page: the session list beside (desktop) or before (phone) the open conversation,
// the sheets for new sessions, settings and files, and the toasts.
import { useEffect, useMemo } from 'preact/hooks';
import { SessionList } from './SessionList.jsx';
import { Conversation } from './Conversation.jsx';
import { NewSession } from './NewSession.jsx';
import { SessionSettings } from './SessionSettings.jsx';
import { FilesPanel } from './FilesPanel.jsx';
import { Settings, applyLook } from './Settings.jsx';
import { useStore } from './useStore.js';

// App is the one component given the page (app/page.js). It reads only which session is
// open and which sheet shows; each part reads the stores it shows itself, so a change of
// one concern (a toast, the connection) draws that part alone.
export function App({ page }) {
  const { stores, actions, prefs, mode } = page;
  const activeId = useStore(stores.sessions, (s) => (s.sessions.some((x) => x.id === s.activeId) ? s.activeId : null));
  const sheet = useStore(stores.navigation, (s) => s.sheet);
  useEffect(() => {
    applyLook(prefs);
    const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
    const onChange = () => applyLook(prefs);
    mq?.addEventListener?.('change', onChange);
    return () => mq?.removeEventListener?.('change', onChange);
  }, []);
  // Made once, so the parts given them are not drawn again for new functions.
  const show = useMemo(() => {
    const to = (name) => () => actions.sheets.show(name);
    return { new: to('new'), settings: to('settings'), session: to('session'), files: to('files') };
  }, []);
  const close = actions.sheets.close;
  return (
    <div class={`layout${activeId ? ' has-session' : ''}`}>
      <SessionList stores={stores} onOpen={actions.sessionList.open} onNew={show.new} onSettings={show.settings} />
      {activeId
        ? <Conversation id={activeId} stores={stores} conversation={page.conversations.of(activeId)} actions={actions.conversation} promptActions={actions.prompt} composerActions={actions.composer}
            mode={mode.kind} prefs={prefs} onBack={actions.conversation.close} onSettings={show.session} />
        : <main class="conversation placeholder"><div class="empty-conv">Choose a session or start a new one.</div></main>}
      {sheet === 'new' && <NewSheet stores={stores} actions={actions.newSession} prefs={prefs} onClose={close} />}
      {sheet === 'settings' && <SettingsSheet stores={stores} actions={actions.settings} prefs={prefs} canPush={page.push.available()} local={mode.kind === 'local'} canLogOut={page.account.canLogOut()} onClose={close} />}
      {sheet === 'session' && activeId && <SessionSheet id={activeId} stores={stores} actions={actions.sessionSettings} onClose={close} onFiles={show.files} />}
      {sheet === 'files' && activeId && <FilesSheet id={activeId} stores={stores} actions={actions.files} onClose={close} />}
      <Toasts store={stores.toasts} />
    </div>
  );
}

const sessionOf = (id) => (s) => s.sessions.find((x) => x.id === id) || null;
const infoOf = (s) => s.info;

function NewSheet({ stores, ...props }) {
  const info = useStore(stores.info, infoOf);
  const sessions = useStore(stores.sessions, (s) => s.sessions);
  return <NewSession {...props} info={info} sessions={sessions} />;
}

function SettingsSheet({ stores, ...props }) {
  const rateLimit = useStore(stores.usage, (s) => s.rateLimit);
  const e2e = useStore(stores.pairing, (s) => s.e2e);
  return <Settings {...props} rateLimit={rateLimit} e2e={e2e} />;
}

function SessionSheet({ id, stores, ...props }) {
  const session = useStore(stores.sessions, sessionOf(id));
  const info = useStore(stores.info, infoOf);
  return session && <SessionSettings {...props} session={session} info={info} />;
}

function FilesSheet({ id, stores, ...props }) {
  const session = useStore(stores.sessions, sessionOf(id));
  return session && <FilesPanel {...props} session={session} />;
}

function Toasts({ store }) {
  const toasts = useStore(store, (s) => s.list);
  return (
    <div class="toasts" aria-live="assertive">
      {toasts.map((t) => <div key={t.id} class={`toast ${t.kind}`}>{t.text}</div>)}
    </div>
  );
}
