// The new-session form: a new conversation (project, backend, model, effort, permission
// mode, name, MCP servers) or one resumed from the project's earlier conversations.
import { useEffect, useState } from 'preact/hooks';
import { Sheet } from './Sheet.jsx';
import { KEYS } from '../data/storage.js';
import { relativeTime, parseTime } from './format.js';
import { liveSessionFor } from '../data/resume.js';
import { effortsFor, modelName, modelsFor } from '../data/models.js';

const MODES = [['default', 'Ask before acting'], ['acceptEdits', 'Accept edits'], ['plan', 'Plan first'], ['bypassPermissions', 'Allow everything']];

export function NewSession({ actions, prefs, info, sessions = [], onClose }) {
  const [projects, setProjects] = useState([]);
  const [project, setProject] = useState('');
  const [backend, setBackend] = useState(prefs.get(KEYS.newSessionBackend, 'claude'));
  const [model, setModel] = useState('');
  const [effort, setEffort] = useState('');
  const [mode, setMode] = useState('default');
  const [name, setName] = useState('');
  const [disabled, setDisabled] = useState([]);
  const [tab, setTab] = useState('new');
  const [resumable, setResumable] = useState(null);
  const [busy, setBusy] = useState(false);
  const [projectsError, setProjectsError] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    actions.projects().then((r) => {
      setProjectsError(r.error);
      setProjects(r.projects);
    });
  }, []);

  useEffect(() => {
    if (tab !== 'resume' || !project) { setResumable(null); return; }
    let alive = true;
    setResumable(null);
    actions.resumable(project, backend).then((l) => alive && setResumable(l));
    return () => { alive = false; };
  }, [tab, project, backend]);

  const backends = (info?.backends || [{ id: 'claude', status: 'ok' }]).map((b) => ({ id: b.id || b.name, ok: b.status === 'ok' || !b.status, detail: b.detail }));
  const models = modelsFor(info, backend);
  // A backend that has not listed its models yet (Codex a few seconds after the agent
  // started) is asked again.
  useEffect(() => { actions.wantModels(backend); }, [backend]);
  const efforts = effortsFor(info, backend, model);
  const proj = projects.find((p) => p.name === project);
  const mcps = proj?.mcpServers || info?.mcpServers || [];

  const create = async (extra = {}) => {
    setBusy(true);
    setError('');
    const body = tab === 'resume'
      ? { project, backend, permissionMode: mode, name: extra.name, model, sessionId: extra.sessionId }
      : { project, backend, permissionMode: mode, name: name.trim(), model, effort, disabledMCPs: disabled };
    const r = await actions.create(body);
    setBusy(false);
    if (r.session) onClose();
    else setError(r.error);
  };

  return (
    <Sheet title="New session" onClose={onClose}>
      <div class="tabs" role="tablist">
        <button type="button" role="tab" aria-selected={tab === 'new'} class={tab === 'new' ? 'on' : ''} onClick={() => setTab('new')}>New</button>
        <button type="button" role="tab" aria-selected={tab === 'resume'} class={tab === 'resume' ? 'on' : ''} onClick={() => setTab('resume')}>Resume</button>
      </div>
      <form class="form" onSubmit={(e) => { e.preventDefault(); if (tab === 'new') create(); }}>
        {projectsError && <p class="error-text" role="alert">{projectsError}</p>}
        <label>Project
          <select value={project} onChange={(e) => setProject(e.target.value)}>
            <option value="">{tab === 'new' ? 'Scratch folder' : 'Choose a project'}</option>
            {projects.map((p) => <option key={p.name} value={p.name}>{p.name}</option>)}
          </select>
        </label>
        <label>Backend
          <select value={backend} onChange={(e) => { setBackend(e.target.value); setModel(''); setEffort(''); }}>
            {backends.map((b) => <option key={b.id} value={b.id} disabled={!b.ok}>{b.id}{b.ok ? '' : ' (not installed)'}</option>)}
          </select>
        </label>
        <div class="row2">
          <label>Model
            <select value={model} onChange={(e) => { setModel(e.target.value); setEffort(''); }}>
              <option value="">Default</option>
              {models.map((m) => <option key={m.id} value={m.id}>{m.name || m.id}</option>)}
            </select>
          </label>
          {efforts.length > 0 && tab === 'new' && (
            <label>Effort
              <select value={effort} onChange={(e) => setEffort(e.target.value)}>
                <option value="">Default</option>
                {efforts.map((x) => <option key={x} value={x}>{x}</option>)}
              </select>
            </label>
          )}
        </div>
        <label>Permissions
          <select value={mode} onChange={(e) => setMode(e.target.value)}>
            {MODES.map(([v, t]) => <option key={v} value={v}>{t}</option>)}
          </select>
        </label>
        {tab === 'new' && (
          <label>Name
            <input type="text" value={name} placeholder="Optional" onInput={(e) => setName(e.target.value)} />
          </label>
        )}
        {tab === 'new' && mcps.length > 0 && (
          <fieldset class="mcps">
            <legend>MCP servers</legend>
            {mcps.map((m) => (
              <label key={m} class="check">
                <input type="checkbox" checked={!disabled.includes(m)} onChange={(e) => setDisabled(e.target.checked ? disabled.filter((x) => x !== m) : [...disabled, m])} />
                {m}
              </label>
            ))}
          </fieldset>
        )}
        {error && <p class="error-text" role="alert">{error}</p>}
        {tab === 'new' && <button type="submit" class="btn primary block" disabled={busy}>{busy ? 'Creating…' : 'Create session'}</button>}
        {tab === 'resume' && (
          <div class="resume-list">
            {!project && <p class="muted">Choose a project to see its conversations.</p>}
            {project && resumable === null && <p class="muted">Loading…</p>}
            {project && resumable && resumable.length === 0 && <p class="muted">No earlier conversations.</p>}
            {(resumable || []).map((c) => {
              const first = firstOf(c);
              const sid = c.id || c.threadId || c.sessionId;
              // A conversation a session already runs opens that session, never a second one.
              const open = liveSessionFor(c, sessions);
              const choose = () => {
                if (!open) return create({ sessionId: sid, name: resumedName(c, resumable, sessions) });
                actions.open(open);
                onClose();
              };
              return (
                <button type="button" class="resume-item" key={sid} disabled={busy} onClick={choose}>
                  <span class="session-name">{first.slice(0, 80) || sid}</span>
                  <span class="muted small">{open ? 'open · ' : ''}{relativeTime(parseTime(c.modTime || c.updatedAt))}{c.model ? ` · ${modelName(info, backend, c.model)}` : ''}</span>
                </button>
              );
            })}
          </div>
        )}
      </form>
    </Sheet>
  );
}

function firstOf(c) { return String(c.firstMsg || c.title || c.preview || c.name || c.id || ''); }

// resumedName: a resumed conversation is named by its first message; when another
// conversation or a session has that name too, the conversation's time tells them apart.
function resumedName(c, all, sessions) {
  const name = firstOf(c).slice(0, 50);
  const t = parseTime(c.modTime || c.updatedAt);
  const shared = all.some((o) => o !== c && firstOf(o).slice(0, 50) === name) || sessions.some((s) => s.name === name);
  if (!shared || !t) return name;
  return `${name} · ${new Date(t).toLocaleString([], { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })}`;
}
