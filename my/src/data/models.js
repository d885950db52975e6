// modelsFor gives the models a backend lists in the agent's info (Claude's may stand at the
// top level of older replies); none while the backend has not reported them yet.
export function modelsFor(info, backend) {
  const entry = (info?.backends || []).find((b) => b.id === backend || b.name === backend);
  if (entry && Array.isArray(entry.models) && entry.models.length) return entry.models;
  return backend === 'claude' ? (info?.models || []) : [];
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
