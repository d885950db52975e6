// modelsFor gives the models a backend lists in the agent's info (Claude's may stand at the
// top level of older replies); none while the backend has not reported them yet.
export function modelsFor(info, backend) {
  const entry = (info?.backends || []).find((b) => b.id === backend || b.name === backend);
  if (entry && Array.isArray(entry.models) && entry.models.length) return entry.models;
  return backend === 'claude' ? (info?.models || []) : [];
}
