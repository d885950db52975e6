// A session's settings: rename, model, effort, permission mode; stop and delete.
import { useState } from 'preact/hooks';
import { Sheet } from './Sheet.jsx';
import { effortsFor, listModel, modelsFor } from '../data/models.js';

const MODES = [['default', 'Ask before acting'], ['acceptEdits', 'Accept edits'], ['plan', 'Plan first'], ['bypassPermissions', 'Allow everything']];

export function SessionSettings({ actions, session, info, onClose, onFiles }) {
  const [name, setName] = useState(session.name || '');
  const [confirm, setConfirm] = useState(false);
  const backend = session.backend || 'claude';
  const models = modelsFor(info, backend);
  const model = listModel(info, backend, session.model);
  const efforts = effortsFor(info, backend, session.model);
  const rename = async (e) => {
    e.preventDefault();
    // A name the agent refused goes back to the one the session has (the toast says why).
    if (name.trim() && name.trim() !== session.name && !(await actions.update(session.id, { name: name.trim() }))) setName(session.name || '');
  };
  return (
    <Sheet title="Session" onClose={onClose}>
      <form class="form" onSubmit={rename}>
        <label>Name
          <span class="inline">
            <input type="text" value={name} onInput={(e) => setName(e.target.value)} />
            <button type="submit" class="btn">Rename</button>
          </span>
        </label>
        <label>Model
          <select value={model?.id || ''} onChange={(e) => actions.update(session.id, { model: e.target.value })}>
            <option value="" disabled>Default</option>
            {models.map((m) => <option key={m.id} value={m.id}>{m.name || m.id}</option>)}
          </select>
        </label>
        {efforts.length > 0 && (
          <label>Effort
            <select value={session.effort || ''} onChange={(e) => actions.update(session.id, { effort: e.target.value })}>
              <option value="" disabled>Default</option>
              {efforts.map((x) => <option key={x} value={x}>{x}</option>)}
            </select>
          </label>
        )}
        <label>Permissions
          <select value={session.permissionMode || 'default'} onChange={(e) => actions.update(session.id, { permissionMode: e.target.value })}>
            {MODES.map(([v, t]) => <option key={v} value={v}>{t}</option>)}
          </select>
        </label>
        <dl class="facts">
          <dt>Project</dt><dd>{session.projectPath || session.project || '—'}</dd>
          <dt>Backend</dt><dd>{backend}</dd>
          {session.worktree?.branch && <><dt>Work tree</dt><dd>{session.worktree.branch}</dd></>}
          {session.resumeCommand && <><dt>Resume in a terminal</dt><dd><code>{session.resumeCommand}</code></dd></>}
          {Array.isArray(session.mcpServers) && session.mcpServers.length > 0 && <><dt>MCP servers</dt><dd>{session.mcpServers.join(', ')}</dd></>}
        </dl>
        <div class="prompt-actions">
          <button type="button" class="btn" onClick={onFiles}>Files and changes</button>
          <button type="button" class="btn" disabled={!session.processing} onClick={() => actions.stop(session.id)}>Stop</button>
          {confirm
            ? <button type="button" class="btn danger" onClick={async () => { if (await actions.remove(session.id)) onClose(); }}>Really delete</button>
            : <button type="button" class="btn danger-ghost" onClick={() => setConfirm(true)}>Delete</button>}
        </div>
      </form>
    </Sheet>
  );
}
