// modelsFor gives the models a backend lists in the agent's info (Claude's may stand at the
// top level of older replies); none while the backend has not reported them yet.
export function modelsFor(info, backend) {
  const entry = (info?.backends || []).find((b) => b.id === backend || b.name === backend);
  if (entry && Array.isArray(entry.models) && entry.models.length) return entry.models;
  return backend === 'claude' ? (info?.models || []) : [];
}

// effortsFor gives the effort levels a session of the backend can choose with that model.
// Claude's default model (none chosen) is the first its list names, and the agent hands the
// CLI an effort with it; another backend's default is its own choice, unknown here.
export function effortsFor(info, backend, model) {
  const models = modelsFor(info, backend);
  const m = model ? models.find((x) => x.id === model) : (backend || 'claude') === 'claude' ? models[0] : null;
  return Array.isArray(m?.efforts) ? m.efforts : [];
}

const BACKEND_NAMES = { claude: 'Claude', codex: 'Codex', cursor: 'Cursor' };

// backendName is how the page names a session's backend.
export function backendName(id) {
  return BACKEND_NAMES[id || 'claude'] || String(id);
}

// modelName gives the name the backend's model list has for a model ID, else the ID.
export function modelName(info, backend, id) {
  if (!id) return '';
  return modelsFor(info, backend || 'claude').find((m) => m.id === id)?.name || id;
}
