// The agent's HTTP API as the page calls it, in each of the three modes: local (bearer
// token to our own origin), hosted (session cookie, X-Agent-Id, 401 goes to the login
// page) and native (every call handed to the host app through the bridge).
// Every call resolves with {ok, status, data, text, headers}; nothing here throws.
// Once a phone is paired (e2e.on), calls that cross the gateway are marked end-to-end:
// text bodies go sealed and marked replies are opened; a successful reply to a marked call
// that comes back unsealed is refused, so a gateway cannot strip the seal unnoticed.
import { E2E_MARKER } from './e2e.js';

export const UNSEALED_ERROR = 'A reply came back without its end-to-end seal and was refused';

export const LOGIN_PATH = '/login';
export const MAX_PREVIEW_BYTES = 104857600;

export class Api {
  // onRefused(text): told when a reply is refused for coming back unsealed.
  constructor({ mode, fetch, bridge = null, win = null, log = () => {}, agentId = () => '', e2e = null, onRefused = () => {} }) {
    this.mode = mode;
    this.fetchFn = fetch;
    this.bridge = bridge;
    this.win = win;
    // logger, not log: log() is the commit-log route below.
    this.logger = log;
    this.agentId = agentId;
    this.e2e = e2e;
    this.onRefused = onRefused;
  }

  // url builds a same-origin address with a query; values that are undefined are left out.
  url(path, query) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(query || {})) {
      if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
    }
    const s = q.toString();
    return s ? `${path}?${s}` : path;
  }

  // mediaUrl is an address an <img> or a link can load: it carries the agent and, in local
  // mode, the token, since such loads send no headers.
  mediaUrl(path, agentId) {
    const [p, existing] = path.split('?');
    const query = Object.fromEntries(new URLSearchParams(existing || ''));
    if (agentId || this.agentId()) query.agentId = agentId || this.agentId();
    if (this.mode.kind === 'local' && this.mode.token) query.token = this.mode.token;
    return this.url(p, query);
  }

  headersFor(extra, agentId) {
    const h = { ...(extra || {}) };
    if (this.mode.kind === 'local' && this.mode.token) h.Authorization = `Bearer ${this.mode.token}`;
    const agent = agentId ?? this.agentId();
    if (this.mode.kind === 'hosted' && agent) h['X-Agent-Id'] = agent;
    return h;
  }

  async call(method, path, opts = {}) {
    const { query, json, form, headers, agentId, credentials } = opts;
    const url = this.url(path, query);
    const h = this.headersFor(headers, agentId);
    let body;
    if (json !== undefined) {
      h['Content-Type'] = 'application/json';
      body = json === null ? '' : JSON.stringify(json);
    } else if (form) {
      body = form;
    }
    let res;
    try {
      body = await this.sealed(h, body);
      res = this.mode.kind === 'native'
        ? await this.viaBridge(method, url, h, body)
        : await this.viaFetch(method, url, h, body, credentials);
    } catch (e) {
      this.logger(`${method} ${path}: ${e.message || e}`);
      return { ok: false, status: 0, data: null, text: '', headers: {}, error: String(e.message || e) };
    }
    await this.opened(res, h[E2E_MARKER] === '1');
    if (this.mode.kind === 'hosted') {
      if (res.status === 401 && this.win) this.win.location.assign(LOGIN_PATH);
      if (res.status === 503 || (typeof res.text === 'string' && res.text.includes('agent_offline'))) {
        res.status = 503;
        res.ok = false;
      }
    }
    if (!res.ok) this.logger(`${method} ${path}: status ${res.status}`);
    return res;
  }

  // sealed marks a call end-to-end and seals its text body; a form body cannot be sealed,
  // so such a call goes unmarked. The local API never sees envelopes: local mode is plain.
  async sealed(headers, body) {
    if (!this.e2e?.on || this.mode.kind === 'local') return body;
    if (body !== undefined && typeof body !== 'string') return body;
    headers[E2E_MARKER] = '1';
    if (!body) return body;
    headers['Content-Type'] = 'application/json';
    return JSON.stringify(await this.e2e.seal(body));
  }

  // opened replaces a marked reply's envelope by its text. A successful reply to a marked
  // call must open: one that comes plain, or does not open, is refused (an error reply may
  // come from the gateway itself and stays as it is).
  async opened(res, marked) {
    if (!this.e2e?.key) return;
    if (res.headers?.[E2E_MARKER.toLowerCase()] === '1') {
      try {
        res.text = await this.e2e.open(parseJSON(res.text));
        res.data = parseJSON(res.text);
        return;
      } catch (e) {
        this.logger(`reply did not open: ${e.message || e}`);
      }
    }
    if (!marked || res.status < 200 || res.status > 299) return;
    Object.assign(res, { ok: false, data: null, text: '', error: UNSEALED_ERROR });
    this.onRefused(UNSEALED_ERROR);
  }

  async viaFetch(method, url, headers, body, credentials) {
    const r = await this.fetchFn(url, {
      method,
      headers,
      body,
      credentials: credentials || (this.mode.kind === 'hosted' ? 'include' : 'same-origin'),
      cache: 'no-store',
    });
    const text = await r.text();
    const hdrs = {};
    r.headers?.forEach?.((v, k) => { hdrs[k.toLowerCase()] = v; });
    return { ok: r.ok, status: r.status, text, data: parseJSON(text), headers: hdrs };
  }

  async viaBridge(method, url, headers, body) {
    let text = body;
    if (body && typeof body !== 'string') throw new Error('native calls carry text bodies only');
    const r = await this.bridge.api({ method, path: url, headers, body: text ?? null });
    const t = typeof r.body === 'string' ? r.body : JSON.stringify(r.body ?? '');
    const hdrs = {};
    for (const [k, v] of Object.entries(r.headers || {})) hdrs[k.toLowerCase()] = v;
    return { ok: r.status >= 200 && r.status < 300, status: r.status, text: t, data: parseJSON(t), headers: hdrs };
  }

  info() { return this.call('GET', '/v2/info'); }
  usage() { return this.call('GET', '/v2/usage'); }
  projects() { return this.call('GET', '/v2/projects'); }
  claudeSessions(project) { return this.call('GET', '/v2/claude-sessions', { query: { project } }); }

  // threads lists resumable Codex and Cursor threads; a failed call counts as none.
  async threads(project, backend) {
    const r = await this.call('GET', '/v2/threads', { query: { project, backend } });
    if (!r.ok) return [];
    const d = r.data;
    return Array.isArray(d) ? d : Array.isArray(d?.threads) ? d.threads : [];
  }

  // createSession posts a create or resume request; the error text is the one the user sees.
  async createSession(req, agentId) {
    const body = { ...req };
    if (!body.backend || body.backend === 'claude') delete body.backend;
    if (!body.permissionMode) body.permissionMode = 'default';
    const r = await this.call('POST', '/v2/sessions', { json: body, agentId });
    if (r.ok && r.data && typeof r.data === 'object') return { ok: true, session: r.data };
    return { ok: false, error: r.status === 503 ? 'Agent is offline' : r.status === 0 ? 'agent unreachable' : `Create failed (${r.status})`, detail: r.data?.error };
  }

  // patchSession changes one setting; an agent that does not know the /v2 form (404, 405)
  // is asked once more under /api.
  async patchSession(id, fields, agentId) { return (await this.patchSessionResult(id, fields, agentId)).ok; }

  // patchSessionResult is {ok, status}: status 0 when the agent never answered.
  async patchSessionResult(id, fields, agentId) {
    const path = `/sessions/${encodeURIComponent(id)}`;
    let r = await this.call('PATCH', `/v2${path}`, { json: fields, agentId });
    if (r.status === 404 || r.status === 405) r = await this.call('PATCH', `/api${path}`, { json: fields, agentId });
    return { ok: r.ok && r.data?.status !== 'agent_offline', status: r.status };
  }

  async deleteSession(id, agentId) { return (await this.deleteSessionResult(id, agentId)).ok; }

  async deleteSessionResult(id, agentId) {
    const r = await this.call('DELETE', `/v2/sessions/${encodeURIComponent(id)}`, { agentId });
    return { ok: r.ok, status: r.status };
  }

  stopSession(id, agentId) { return this.call('POST', `/v2/sessions/${encodeURIComponent(id)}/stop`, { agentId }); }

  messages(id, query, agentId) {
    return this.call('GET', `/v2/sessions/${encodeURIComponent(id)}/messages`, { query, agentId });
  }

  send(id, body, agentId) {
    return this.call('POST', `/v2/sessions/${encodeURIComponent(id)}/send`, {
      json: body, agentId, headers: { 'X-Vantle-Buffer': '1' },
    });
  }

  permission(id, body, clientId, agentId) {
    return this.call('POST', `/v2/sessions/${encodeURIComponent(id)}/permission`, {
      json: body, agentId, headers: clientId ? { 'X-Client-Id': clientId } : {},
    });
  }

  dismissPlan(id, clientId, agentId) {
    return this.call('POST', `/v2/sessions/${encodeURIComponent(id)}/plan/dismiss`, {
      json: null, agentId, headers: clientId ? { 'X-Client-Id': clientId } : {},
    });
  }

  diff(id, agentId) { return this.call('GET', `/v2/sessions/${encodeURIComponent(id)}/diff`, { agentId }); }
  log(id, agentId) { return this.call('GET', `/v2/sessions/${encodeURIComponent(id)}/log`, { agentId }); }
  docs(id, agentId) { return this.call('GET', `/v2/sessions/${encodeURIComponent(id)}/docs`, { agentId }); }
  fileView(id, agentId) { return this.call('GET', `/v2/sessions/${encodeURIComponent(id)}/files/view`, { agentId }); }
  files(project, path, agentId) { return this.call('GET', '/v2/files', { query: { project, path }, agentId }); }

  // fileContent fetches a file for preview without cookies; a file over the preview limit
  // is refused before its body is read whole.
  async fileContent(project, path, agentId) {
    const url = this.url('/v2/files/content', { project, path });
    if (this.mode.kind === 'native') return this.call('GET', '/v2/files/content', { query: { project, path }, agentId });
    try {
      const r = await this.fetchFn(url, {
        headers: this.headersFor({}, agentId),
        credentials: this.mode.kind === 'hosted' ? 'same-origin' : 'omit',
        cache: 'no-store',
      });
      const len = Number(r.headers?.get?.('content-length') || 0);
      if (len > MAX_PREVIEW_BYTES) return { ok: false, status: r.status, error: 'File too large' };
      const blob = await r.blob();
      if (blob.size > MAX_PREVIEW_BYTES) return { ok: false, status: r.status, error: 'File too large' };
      return { ok: r.ok, status: r.status, blob, type: r.headers?.get?.('content-type') || blob.type || '' };
    } catch (e) {
      return { ok: false, status: 0, error: String(e.message || e) };
    }
  }

  // upload sends one file; the error text is the one the user sees.
  async upload(file, agentId) {
    let r;
    if (this.mode.kind === 'native') {
      const data = await toBase64(file.data);
      r = await this.call('POST', '/v2/upload', { json: { filename: file.name, type: file.type || '', data }, agentId });
    } else {
      const form = new FormData();
      const blob = file.data instanceof Blob ? file.data : new Blob([file.data], { type: file.type || '' });
      form.append('file', blob, file.name || 'file');
      r = await this.call('POST', '/v2/upload', { form, agentId });
    }
    if (r.ok && r.data && r.data.url !== undefined) return { ok: true, reply: r.data };
    return { ok: false, status: r.status, error: r.status === 503 ? 'Agent is offline' : `Upload failed (${r.status})` };
  }

  authMe() { return this.call('GET', '/auth/me'); }
  logout() { return this.call('POST', '/auth/logout'); }
  // Browser push (hosted): the web host's key, and the subscription handed to it or taken back.
  pushKey() { return this.call('GET', '/api/push/vapid-key'); }
  pushSubscribe(subscription) { return this.call('POST', '/api/push/subscribe', { json: subscription }); }
  pushUnsubscribe(endpoint) { return this.call('POST', '/api/push/unsubscribe', { json: { endpoint } }); }
}

export function parseJSON(text) {
  if (typeof text !== 'string' || text === '') return null;
  try { return JSON.parse(text); } catch { return null; }
}

async function toBase64(data) {
  let bytes;
  if (data instanceof Uint8Array) bytes = data;
  else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
  else if (data && typeof data.arrayBuffer === 'function') bytes = new Uint8Array(await data.arrayBuffer());
  else bytes = new TextEncoder().encode(String(data ?? ''));
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
