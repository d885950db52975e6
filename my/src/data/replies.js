// What the agent's replies to the panels' calls mean, in the form the panels show: each
// gives the value drawn, or {error} in the user's words. The reply's own shape (status,
// headers, the fields of its body) is known here alone.
import { failureText } from './failure.js';

export function folderOf(r) {
  return r.ok && Array.isArray(r.data) ? { entries: r.data } : { error: failureText('Could not list the folder', r) };
}

// pageLinkOf: the signed address the session's project pages are served under.
export function pageLinkOf(r) {
  return r.ok && typeof r.data?.url === 'string' ? { url: r.data.url } : { error: failureText('Could not open the page', r) };
}

// fileOf reads a file's preview reply (Api.fileContent): an image's bytes as they came, else
// its text and size; the agent's JSON form {content, size} is unwrapped, and its
// "too_large" refusal is one.
export async function fileOf(r, { image = false } = {}) {
  if (!r.ok) return { error: r.error === 'File too large' ? r.error : failureText('Could not open the file', r) };
  if (image) return { image: r.blob };
  let text = await r.blob.text();
  let size = r.blob.size;
  if ((r.type || '').includes('json')) {
    try {
      const d = JSON.parse(text);
      if (d && d.error === 'too_large') return { error: 'File too large' };
      if (d && typeof d.content === 'string') {
        text = d.content;
        size = Number(d.size) || text.length;
      }
    } catch { /* a JSON file of its own */ }
  }
  return { text, size };
}

// diffOf: the uncommitted diff is the reply's text; its branch comes in a header.
export function diffOf(r) {
  return r.ok ? { text: r.text, branch: r.headers?.['x-git-branch'] || '' } : { error: failureText('Could not load the changes', r) };
}

export function commitLogOf(r) {
  return r.ok && r.data ? { branch: r.data.branch, commits: r.data.commits || [] } : { error: failureText('Could not load the history', r) };
}

export function docsOf(r) {
  return r.ok && Array.isArray(r.data) ? { docs: r.data } : { error: failureText('Could not load the documents', r) };
}

// projectsOf: the project list, bare or under "projects"; error is '' when it came.
export function projectsOf(r) {
  const projects = Array.isArray(r.data) ? r.data : Array.isArray(r.data?.projects) ? r.data.projects : [];
  return { projects, error: r.ok ? '' : failureText('Could not load the projects', r) };
}

// claudeSessionsOf: the resumable Claude conversations, bare or under "sessions"; none on failure.
export function claudeSessionsOf(r) {
  return r.ok && Array.isArray(r.data) ? r.data : Array.isArray(r.data?.sessions) ? r.data.sessions : [];
}

// usageOf: the usage report as it came, or {error: status}.
export function usageOf(r) {
  return r.ok ? r.data : { error: r.status };
}

// pushKeyOf: the web host's push key, bare or under "publicKey" or "key"; '' when none came.
export function pushKeyOf(r) {
  const k = typeof r.data === 'string' ? r.data : r.data?.publicKey || r.data?.key;
  return r.ok && typeof k === 'string' ? k : '';
}
