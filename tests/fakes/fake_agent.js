// fake_agent.js: a stand-in for the agent's HTTP API and live-event stream, written from the
// documented API, for the web app's browser tests: it serves the built page files with the
// token put in, keeps sessions and their numbered histories in memory, and plays a turn for
// every message it is sent.
//
// Usage: node fake_agent.js <tree folder> [--hosted]
// Listens on 127.0.0.1 on a free port and prints the port on standard output.
//
// A message's text steers its turn: "[[bash]]" asks for a Bash permission first, "[[ask]]"
// asks a question (the tool call and its result in the reply, as the CLI records them),
// "[[plan]]" presents a plan the way the Claude CLI does (the plan in the streamed tool call,
// an empty input in the request); "[[long]]" streams a long reply line by
// line (80 lines; "[[until-stopped]]" goes on until stopped), "[[steps]]" first runs 200 tool
// calls in as many messages, as a long agent run does, which POST /stop cuts off as the
// CLI does (its interrupt marker in the history); "[[link URL]]" ends the reply with a Markdown
// link to URL; the reply streams word by word.
// Control (no authentication): POST /__control with {"offline", "silent", "patch404",
// "expire", "codex", "bigFile", "notice", "history"} switches: offline answers 503 to everything and drops the
// streams; silent stops every stream's traffic without closing it; patch404 answers PATCH
// under /v2 with 404; expire (hosted) answers 401; codex "starting" reports the Codex backend
// found but its models not yet listed, "ready" with its models; bigFile N lists big.js, a
// JavaScript file of N lines; notice TEXT gives every messages page that notice, as the agent
// does while a session's CLI cannot be read; history N adds the session "Phone history" of N
// messages as a working day leaves them (Markdown, code, tool calls with their results). GET /__control/requests lists the API requests seen.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const tree = path.resolve(process.argv[2] || '.');
const hosted = process.argv.includes('--hosted');
const TOKEN = 'fake-agent-token';
const AGENT = 'agent-fake-1';
const sw = { offline: false, silent: false, patch404: false, expire: false, codex: '', bigFile: 0, notice: '' };
const seen = [];
const clients = new Set();
const sessions = new Map();
const txns = new Map();
// Each lists its efforts, as the Codex app server's model list has them.
const CODEX_MODELS = [{ id: 'gpt-9[context=272k,reasoning_effort=high]', name: 'GPT-9 high', efforts: ['low', 'medium', 'high', 'xhigh'] },
  { id: 'gpt-9-mini', name: 'GPT-9 mini', efforts: ['low', 'medium', 'high'] }];
// A binary file of the project, as the content endpoint gives any small file: its bytes as text.
const RANDOM = Buffer.concat([Buffer.from([0x89, 0x00, 0x01, 0xfe]), crypto.randomBytes(5000)]);
const REV = 'rev-' + crypto.randomBytes(3).toString('hex');
const LONG_NAME = 'a-file-with-a-name-much-too-long-for-the-screen-of-any-phone-held-upright.txt';

// bigFile: a JavaScript file of sw.bigFile lines, functions with comments, strings and numbers.
function bigFile() {
  const lines = [];
  for (let i = 0; lines.length < sw.bigFile; i++) {
    lines.push(`/* Step ${i}: adds the parts of item ${i}. */`, `export function step${i}(items, scale = ${i % 7 + 1}) {`,
      `  const name = 'item-${i}'; // its key`, `  return items.filter((x) => x.kind === name).map((x) => x.size * scale + ${i});`, '}', '');
  }
  return lines.slice(0, sw.bigFile).join('\n') + '\n';
}

function makeSession(name, count) {
  const id = crypto.randomUUID();
  const s = {
    id, agentId: AGENT, name, project: 'demo', permissionMode: 'default', createdAt: new Date().toISOString(),
    updatedAt: new Date().toISOString(), messageCount: count, processing: false, model: 'sonnet', emoji: '🦊',
    icon: `<svg class="session-icon" viewBox="0 0 28 28" style="--h1:122;--h2:302"><rect width="28" height="28" rx="5" fill="rgba(128,128,128,0.08)" class="session-icon-bg"/><circle cx="14" cy="14" r="7" fill="hsl(122,60%,45%)" class="icon-c1"/><script>window.__xss = 1</script></svg>`,
    messages: [], seq: 0, pending: null, answer: null,
  };
  for (let i = 1; i <= count; i++) {
    s.messages.push({ msgSeq: i, role: i % 2 ? 'user' : 'assistant', status: 'complete', ts: Date.now() - (count - i) * 60000,
      content: [{ type: 'text', text: i % 2 ? `Question ${i}` : `Answer **${i}**:\n\n\`\`\`js\nconst n = ${i};\n\`\`\`` }] });
  }
  sessions.set(id, s);
  return s;
}
makeSession('Long history', 2000);

// workedMessage: message i of a day's work, user questions and replies that mix paragraphs,
// lists, code and tool calls in turn.
function workedMessage(i) {
  if (i % 2) return [{ type: 'text', text: i % 10 === 1 ? `Why does step ${i} fail on a phone?\nIt works on the desktop.` : `Now step ${i}, please` }];
  const code = `\`\`\`js\nexport function step${i}(items) {\n  const seen = new Set();\n  for (const x of items) {\n    if (seen.has(x.id)) continue;\n    seen.add(x.id);\n  }\n  return [...seen].length + ${i};\n}\n\`\`\``;
  const prose = `Looked at **step ${i}**: the \`items\` list holds repeats, so the count is off by the number of repeats.\n\n` +
    `- the list comes from \`load()\` in [the loader](src/load.js)\n- each repeat has the same \`id\`\n- the fix keeps the first of each\n\n` +
    'A longer explanation follows, as replies have it: the loader reads the pages in turn and a page that arrives twice adds its items twice, which the old code counted as new items.';
  switch (i % 6) {
    case 0: return [{ type: 'text', text: prose }];
    case 2: return [{ type: 'text', text: `Here is the change:\n\n${code}` },
      { type: 'tool_use', id: `toolu_e${i}`, name: 'Edit', input: { file_path: `src/step${i}.js`, old_string: 'return items.length;', new_string: 'return new Set(items.map((x) => x.id)).size;' },
        result: { content: [{ type: 'text', text: `The file src/step${i}.js has been updated.` }] } }];
    default: return [{ type: 'tool_use', id: `toolu_b${i}`, name: 'Bash', input: { command: `npm test -- step${i}` },
      result: { content: [{ type: 'text', text: `> test\n> node --test\n\nok 1 - step${i}\nok 2 - repeats\n# pass 2` }] } },
    { type: 'text', text: `The tests pass. ${prose.slice(0, 160)}` }];
  }
}
function workedSession(count) {
  const s = makeSession('Phone history', 0);
  for (let i = 1; i <= count; i++) s.messages.push({ msgSeq: i, role: i % 2 ? 'user' : 'assistant', status: 'complete', ts: Date.now() - (count - i) * 60000, content: workedMessage(i) });
  s.messageCount = count;
  return s;
}

function summary(s) {
  const { messages, pending, answer, seq, ...rest } = s;
  const out = { ...rest, pendingPermission: !!pending, status: pending ? 'awaiting' : s.processing ? 'working' : messages.length ? 'done' : 'idle' };
  if (pending) {
    const kind = pending.toolName === 'AskUserQuestion' ? 'question' : /^ExitPlanMode/.test(pending.toolName) ? 'plan' : 'permission';
    out.awaiting = { kind, toolName: pending.toolName, requestId: pending.requestId, request: pending };
  }
  out.history = { msgSeq: messages.length, stable: s.processing ? Math.max(0, messages.length - 1) : messages.length, rev: REV };
  return out;
}

function broadcast(name, data) {
  if (sw.silent) return;
  const frame = `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  for (const c of clients) c.write(frame);
}
const sessionsUpdate = () => broadcast('sessions_update', { sessions: [...sessions.values()].map(summary), type: 'sessions_update' });
const stream = (s, data) => broadcast('stream', { type: 'stream', sessionId: s.id, data, seq: ++s.seq, ts: Date.now() });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function ask(s, record) {
  s.pending = { type: 'permission_request', sessionId: s.id, requestId: crypto.randomUUID(), toolUseId: '', title: '', description: '', ...record };
  broadcast('permission_request', s.pending);
  sessionsUpdate();
  return new Promise((resolve) => { s.answer = resolve; });
}

async function playTurn(s, text, userSeq) {
  s.processing = true;
  sessionsUpdate();
  broadcast('processing', { msgSeq: userSeq, sessionId: s.id, type: 'processing' });
  const id = 'msg_' + crypto.randomBytes(6).toString('hex');
  stream(s, { type: 'stream_event', event: { type: 'message_start', message: { id, role: 'assistant', model: 'sonnet' } } });
  const content = [];
  const answers = [];
  if (text.includes('[[steps]]')) {
    for (let i = 0; i < 200; i++) {
      const step = { type: 'tool_use', id: `toolu_s${i}`, name: 'Read', input: { file_path: `src/file${i}.js` } };
      stream(s, { type: 'stream_event', event: { type: 'message_start', message: { id: `${id}_s${i}`, role: 'assistant', model: 'sonnet' } } });
      stream(s, { type: 'stream_event', event: { type: 'content_block_start', index: 0, content_block: { ...step, input: {} } } });
      stream(s, { type: 'stream_event', event: { type: 'content_block_stop', index: 0 } });
      stream(s, { type: 'assistant', message: { id: `${id}_s${i}`, role: 'assistant', model: 'sonnet', content: [step] } });
      stream(s, { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: step.id, content: `line ${i}` }] } });
    }
    stream(s, { type: 'stream_event', event: { type: 'message_start', message: { id, role: 'assistant', model: 'sonnet' } } });
  }
  if (text.includes('[[bash]]')) {
    const use = { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls -la' } };
    stream(s, { type: 'stream_event', event: { type: 'content_block_start', index: 0, content_block: { ...use, input: {} } } });
    stream(s, { type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(use.input) } } });
    stream(s, { type: 'stream_event', event: { type: 'content_block_stop', index: 0 } });
    const a = await ask(s, { toolName: 'Bash', toolInput: use.input, toolUseId: use.id });
    answers.push(a.behavior);
    const out = a.behavior === 'deny' ? 'User denied this action' : 'total 2\nREADME.md\n';
    stream(s, { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: use.id, content: out }] } });
    content.push({ ...use, result: { content: [{ type: 'text', text: out }] } });
  }
  if (text.includes('[[ask]]')) {
    // As the CLI has it: the tool call in the reply, its result the answers in one line.
    const use = { type: 'tool_use', id: 'toolu_ask', name: 'AskUserQuestion', input: { questions: [{ question: 'Which colour?', header: 'Colour', multiSelect: false,
      options: [{ label: 'Red', description: 'warm' }, { label: 'Blue', description: 'cool' }] }] } };
    stream(s, { type: 'stream_event', event: { type: 'content_block_start', index: 3, content_block: { ...use, input: {} } } });
    stream(s, { type: 'stream_event', event: { type: 'content_block_delta', index: 3, delta: { type: 'input_json_delta', partial_json: JSON.stringify(use.input) } } });
    stream(s, { type: 'stream_event', event: { type: 'content_block_stop', index: 3 } });
    const a = await ask(s, { toolName: 'AskUserQuestion', toolInput: use.input, toolUseId: use.id });
    const given = a.updatedInput?.answers || {};
    answers.push(`answered ${JSON.stringify(given)}`);
    const out = `User has answered your questions: ${Object.entries(given).map(([q, v]) => `"${q}"="${v}"`).join(', ')}. You can now continue with the user's answers in mind.`;
    stream(s, { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: use.id, content: out }] } });
    content.push({ ...use, result: { content: [{ type: 'text', text: out }] } });
  }
  if (text.includes('[[plan]]')) {
    const use = { type: 'tool_use', id: 'toolu_plan', name: 'ExitPlanMode', input: { plan: '# Plan\n\n1. Read\n2. Change\n3. Test' } };
    stream(s, { type: 'stream_event', event: { type: 'content_block_start', index: 2, content_block: { ...use, input: {} } } });
    stream(s, { type: 'stream_event', event: { type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: JSON.stringify(use.input) } } });
    stream(s, { type: 'stream_event', event: { type: 'content_block_stop', index: 2 } });
    content.push(use);
    const a = await ask(s, { toolName: 'ExitPlanMode', toolInput: {}, toolUseId: use.id });
    answers.push(`plan ${a.behavior}`);
  }
  if (text.includes('[[long]]')) {
    let said = '';
    const lines = text.includes('[[until-stopped]]') ? 100000 : 80;
    for (let i = 1; i <= lines && !s.stopRequested; i++) {
      const line = `Line ${i} of a long reply.\n\n`;
      said += line;
      stream(s, { type: 'stream_event', event: { type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: line } } });
      await sleep(20);
    }
    if (s.stopRequested) {
      s.stopRequested = false;
      stream(s, { type: 'result', subtype: 'error_during_execution', is_error: false });
      s.messages.push({ msgSeq: s.messages.length + 1, role: 'assistant', status: 'complete', ts: Date.now(), cliUuid: id, content: [{ type: 'text', text: said }] });
      s.messages.push({ msgSeq: s.messages.length + 1, role: 'user', status: 'complete', ts: Date.now(), content: [{ type: 'text', text: '[Request interrupted by user]' }] });
      s.processing = false;
      broadcast('turn_done', { type: 'turn_done', sessionId: s.id, seq: ++s.seq, duration_ms: 900, num_turns: 1, outcome: 'interrupted' });
      sessionsUpdate();
      return;
    }
    content.push({ type: 'text', text: said });
  }
  const linked = /\[\[link (\S+)\]\]/.exec(text);
  const reply = `Done: ${answers.join('; ') || 'hello'}. See [the docs](https://example.com/docs) <details open ontoggle="window.__xss=1">x</details>` +
    (linked ? `\n\n[Install the build](${linked[1]})` : '');
  for (const piece of reply.split(/(?<= )/)) {
    stream(s, { type: 'stream_event', event: { type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: piece } } });
    await sleep(25);
  }
  content.push({ type: 'text', text: reply });
  stream(s, { type: 'assistant', message: { id, role: 'assistant', model: 'sonnet', content: content.map(({ result, ...b }) => b) } });
  stream(s, { type: 'result', subtype: 'success', duration_ms: 1500, usage: { input_tokens: 900, output_tokens: 120 } });
  s.messages.push({ msgSeq: s.messages.length + 1, role: 'assistant', status: 'complete', ts: Date.now(), cliUuid: id, content, usage: { in: 900, out: 120 } });
  s.processing = false;
  s.messageCount = s.messages.length;
  broadcast('turn_done', { type: 'turn_done', sessionId: s.id, seq: ++s.seq, duration_ms: 1500, num_turns: 1, usage: { input_tokens: 900, output_tokens: 120 }, outcome: 'ok' });
  sessionsUpdate();
}

function pageMessages(all, from, before, limit) {
  if (limit < 1) limit = 50;
  if (limit > 500) limit = 500;
  if (before > 0) {
    let end = all.findIndex((m) => m.msgSeq >= before);
    if (end < 0) end = all.length;
    const start = Math.max(end - limit, 0);
    return [all.slice(start, end), start > 0];
  }
  if (from > 0) {
    let start = all.findIndex((m) => m.msgSeq > from);
    if (start < 0) start = all.length;
    const end = Math.min(start + limit, all.length);
    return [all.slice(start, end), end < all.length];
  }
  const start = Math.max(all.length - limit, 0);
  return [all.slice(start), start > 0];
}

function reply(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store', ...headers });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

async function readBody(req) {
  let b = '';
  for await (const c of req) b += c;
  return b;
}

const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };
const page = (token) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover"><title>Vantle</title><link rel="icon" href="data:,"><link rel="stylesheet" href="css/style.css"><script>window.__VANTLE_TOKEN__ = ${JSON.stringify(token)};</script><script type="module" src="js/bundle.js"></script></head><body><div id="app"></div><template id="vantle-build">Build 2026-12-16 12:46</template></body></html>`;

function authorised(req, url) {
  if (hosted) return !sw.expire && /(^|;\s*)session=ok/.test(req.headers.cookie || '');
  return req.headers.authorization === `Bearer ${TOKEN}` || url.searchParams.get('token') === TOKEN;
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://localhost');
  const p = url.pathname;
  if (p === '/__control') {
    if (req.method === 'POST') {
      const { history, ...rest } = JSON.parse((await readBody(req)) || '{}');
      Object.assign(sw, rest);
      if (history) return reply(res, 200, summary(workedSession(history)));
    }
    if (sw.offline) { for (const c of clients) c.destroy(); clients.clear(); }
    return reply(res, 200, sw);
  }
  if (p === '/__control/requests') return reply(res, 200, seen);
  if (p === '/' || p === '/index.html') { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end(page(hosted ? '<!--TOKEN-->' : TOKEN)); return; }
  if (p === '/login') { res.writeHead(200, { 'Content-Type': 'text/html' }); res.end('<!doctype html><title>Log in</title><p>login page</p>'); return; }
  if (!p.startsWith('/v2/') && !p.startsWith('/api/') && !p.startsWith('/auth/')) {
    const file = path.join(tree, path.normalize(p).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(tree + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
    return;
  }
  const body = req.method === 'GET' ? '' : await readBody(req);
  seen.push({ method: req.method, path: p, query: Object.fromEntries(url.searchParams), agentId: req.headers['x-agent-id'] || '',
    clientId: req.headers['x-client-id'] || '', buffer: req.headers['x-vantle-buffer'] || '', body: body ? JSON.parse(body) : null });
  if (sw.offline) return reply(res, 503, { status: 'agent_offline' });
  if (p === '/auth/logout') { sw.expire = true; return reply(res, 200, { ok: true }); }
  if (p === '/auth/me') return sw.expire ? reply(res, 401, { error: 'logged out' }) : reply(res, 200, { slug: 'tester' });
  // A signed view link stands in for the token: the frame that loads it sends none.
  if (/^\/v2\/sessions\/[^/]+\/view\/[^/]+\//.test(p)) {
    res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Security-Policy': 'sandbox allow-scripts allow-forms allow-popups allow-modals' });
    res.end(`<!doctype html><title>chart</title><p id="viz">Served ${p.split('/').pop()}</p>`);
    return;
  }
  if (!authorised(req, url)) return reply(res, 401, { error: 'unauthorized' });
  const apiPath = p.replace(/^\/api\//, '/v2/');
  if (apiPath === '/v2/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    clients.add(res);
    req.on('close', () => clients.delete(res));
    res.write(`event: hello\ndata: ${JSON.stringify({ clientId: 'vantle-' + crypto.randomBytes(8).toString('hex') })}\n\n`);
    res.write(`event: sessions_update\ndata: ${JSON.stringify({ sessions: [...sessions.values()].map(summary), type: 'sessions_update' })}\n\n`);
    for (const s of sessions.values()) if (s.pending) res.write(`event: permission_request\ndata: ${JSON.stringify(s.pending)}\n\n`);
    const ping = setInterval(() => { if (!sw.silent) res.write(`event: ping\ndata: {"ts":${Date.now()},"type":"ping"}\n\n`); }, 30000);
    req.on('close', () => clearInterval(ping));
    return;
  }
  if (p === '/api/push/vapid-key') return reply(res, 200, { publicKey: 'BEl62iUYgUivxIkv69yViEuiBIa-Ib9-SkvMeAtA3LFgDzkrxZJjSgSnfckjBJuBkr3qBUYIHBQFLXYp5Nksh8U' });
  if (p === '/api/push/subscribe' || p === '/api/push/unsubscribe') return reply(res, 200, { ok: true });
  if (apiPath === '/v2/info') {
    return reply(res, 200, { agents: [{ id: AGENT, version: '0.1.0' }], mcpServers: [], models: [{ id: 'sonnet', name: 'Sonnet', efforts: [] }],
      backends: [{ id: 'claude', status: 'ok', default: true, models: [{ id: 'sonnet', name: 'Sonnet', efforts: ['low', 'medium', 'high'] }, { id: 'opus', name: 'Opus', efforts: ['low', 'high'] }] },
        sw.codex ? { id: 'codex', status: 'ok', models: sw.codex === 'ready' ? CODEX_MODELS : [] } : { id: 'codex', status: 'not_found', detail: 'Codex CLI not found', models: [] }, { id: 'cursor', status: 'not_found', models: [] }], ...(hosted ? { user: { slug: 'tester' } } : {}) });
  }
  if (apiPath === '/v2/files') {
    if (url.searchParams.get('path') === 'empty') return reply(res, 200, []);
    if (url.searchParams.get('path')) return reply(res, 200, [{ name: 'main.js', type: 'file', size: 12, ext: 'js' }]);
    return reply(res, 200, [...(sw.bigFile ? [{ name: 'big.js', type: 'file', size: bigFile().length, ext: 'js' }] : []),
      { name: 'src', type: 'dir', size: 0 }, { name: 'empty', type: 'dir', size: 0 }, { name: 'README.md', type: 'file', size: 24, ext: 'md' },
      { name: LONG_NAME, type: 'file', size: 24, ext: 'txt' },
      { name: 'chart.html', type: 'file', size: 60, ext: 'html' }, { name: 'data.csv', type: 'file', size: 30, ext: 'csv' },
      { name: 'dot.png', type: 'file', size: 68, ext: 'png' }, { name: 'random.dat', type: 'file', size: RANDOM.length, ext: 'dat' }]);
  }
  if (apiPath === '/v2/files/content') {
    if (url.searchParams.get('path') === 'dot.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64'));
      return;
    }
    if (url.searchParams.get('path') === 'big.js') return reply(res, 200, { content: bigFile(), ext: 'js', size: bigFile().length });
    if (url.searchParams.get('path') === 'random.dat') return reply(res, 200, { content: RANDOM.toString('latin1'), ext: 'dat', size: RANDOM.length });
    if (url.searchParams.get('path') === 'data.csv') return reply(res, 200, { content: 'city,people\nOslo,700000\nBergen,290000\n', ext: 'csv', size: 38 });
    return reply(res, 200, { content: '# Demo\n\nA project.\n', ext: 'md', size: 24 });
  }
  if (apiPath === '/v2/claude-sessions') {
    return reply(res, 200, [{ id: 'c-long', firstMsg: `Please look through ${'every folder of the project and tell me what each one holds, '.repeat(6)}`, modTime: new Date().toISOString() },
      { id: 'c-short', firstMsg: 'Fix the build', modTime: new Date().toISOString() },
      { id: 'c-again', firstMsg: 'Fix the build', modTime: new Date(Date.now() - 86400000).toISOString() }]);
  }
  if (apiPath === '/v2/usage') return reply(res, 200, { limits: [], usage: { ready: false } });
  if (apiPath === '/v2/projects') return reply(res, 200, [{ name: 'demo', mcpServers: ['github'] }]);
  if (apiPath === '/v2/sessions' && req.method === 'POST') {
    const b = JSON.parse(body || '{}');
    const s = makeSession(b.name || b.project || 'New session', 0);
    s.project = b.project || '';
    s.model = b.model || '';
    s.effort = b.effort || '';
    s.backend = b.backend || 'claude';
    s.permissionMode = b.permissionMode || 'default';
    sessionsUpdate();
    return reply(res, 200, summary(s));
  }
  const m = apiPath.match(/^\/v2\/sessions\/([^/]+)(\/.*)?$/);
  if (m) {
    const s = sessions.get(decodeURIComponent(m[1]));
    const sub = m[2] || '';
    if (sub === '' && req.method === 'PATCH' && sw.patch404 && p.startsWith('/v2/')) { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('404 page not found\n'); return; }
    if (!s) return reply(res, 404, { error: 'Session not found' });
    if (sub === '/messages') {
      const q = (k) => Number(url.searchParams.get(k) || 0) || 0;
      let from = q('from');
      const before = q('before');
      let limit = q('limit');
      const rev = url.searchParams.get('rev') || '';
      let reset = false;
      if (rev && before === 0) {
        if (rev !== REV || from < 1) { from = 0; reset = true; } else if (s.messages.filter((x) => x.msgSeq > from).length > 500) { from = 0; reset = true; } else limit = 500;
      }
      const [pg, hasMore] = pageMessages(s.messages, from, before, limit);
      const last = s.messages.length ? s.messages[s.messages.length - 1].msgSeq : 0;
      const h = summary(s).history;
      return reply(res, 200, { messages: pg, from, to: pg.length ? pg[pg.length - 1].msgSeq : from, msgSeq: last, complete: true, processing: s.processing,
        building: null, hasMore, stable: h.stable, rev: REV, ...(reset ? { reset: true } : {}), ...(sw.notice ? { notice: sw.notice } : {}) });
    }
    if (sub === '/send') {
      const b = JSON.parse(body || '{}');
      if (txns.has(b.txnId)) return reply(res, 200, txns.get(b.txnId));
      const msgSeq = s.messages.length + 1;
      s.messages.push({ msgSeq, role: 'user', status: 'complete', ts: Date.now(), clientId: b.clientId, txnId: b.txnId, content: [{ type: 'text', text: b.text || '' }] });
      const receipt = { txnId: b.txnId, clientId: b.clientId, msgSeq };
      txns.set(b.txnId, receipt);
      broadcast('user_message', { type: 'user_message', sessionId: s.id, text: b.text, clientId: b.clientId, seq: ++s.seq, msgSeq });
      reply(res, 200, receipt);
      playTurn(s, b.text || '', msgSeq);
      return;
    }
    if (sub === '/permission') {
      const b = JSON.parse(body || '{}');
      if (!s.pending) return reply(res, 400, { error: 'No pending permission' });
      if (b.requestId && b.requestId !== s.pending.requestId) return reply(res, 409, { error: 'Permission request changed' });
      const id = s.pending.requestId;
      const answer = s.answer;
      s.pending = null;
      s.answer = null;
      reply(res, 200, { ok: true });
      broadcast('permission_resolved', { requestId: id, sessionId: s.id, type: 'permission_resolved' });
      sessionsUpdate();
      answer(b);
      return;
    }
    if (sub === '/plan/dismiss') { broadcast('plan_dismissed', { sessionId: s.id, type: 'plan_dismissed' }); return reply(res, 200, { ok: true }); }
    if (sub === '/diff') { res.writeHead(200, { 'Content-Type': 'text/plain', 'X-Git-Branch': 'main' }); res.end('--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n'); return; }
    if (sub === '/files/view') return reply(res, 200, { expiresAt: 4102444800, url: `/v2/sessions/${s.id}/view/4102444800.sig/` });
    if (sub === '/log') return reply(res, 200, { branch: 'main', commits: [] });
    if (sub === '/docs') return reply(res, 200, []);
    if (sub === '/stop') { if (s.processing) s.stopRequested = true; return reply(res, 200, { ok: true }); }
    if (sub === '' && req.method === 'PATCH') {
      const b = JSON.parse(body || '{}');
      for (const k of ['name', 'model', 'effort', 'permissionMode']) if (b[k]) s[k] = b[k];
      sessionsUpdate();
      return reply(res, 200, { ok: true });
    }
    if (sub === '' && req.method === 'DELETE') {
      sessions.delete(s.id);
      broadcast('session_killed', { sessionId: s.id, type: 'session_killed' });
      sessionsUpdate();
      return reply(res, 200, { ok: true });
    }
  }
  reply(res, 404, { error: 'not found' });
});

server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.on('SIGTERM', () => { for (const c of clients) c.destroy(); server.close(); process.exit(0); });
