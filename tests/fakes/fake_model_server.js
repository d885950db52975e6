// fake_model_server.js: a stand-in for the Messages API that the Claude Code CLI talks to.
//
// Usage: node fake_model_server.js <requests.jsonl>
// Listens on 127.0.0.1 on a free port and prints the port on standard output. Every request
// is appended to the JSON-lines file as {method, path, headers, body} before it is answered;
// GET /requests also answers with the list.
//
// POST /v1/messages answers from the text of the last user message:
//   a tool result in it  -> a text reply "tool said: <result text>" (the follow-up turn)
//   "[[thinking]]"       -> a thinking block, then text
//   "[[bash:CMD]]"       -> a Bash tool use running CMD
//   "[[tool:NAME JSON]]" -> a tool use of NAME with the JSON object as its input
//   "[[ask]]"            -> an AskUserQuestion tool use
//   "[[plan]]"           -> an ExitPlanMode tool use
//   "[[slow]]"           -> a text reply streamed in 100 pieces, 40 ms apart
//   "[[ratelimit]]"      -> the usual text, answered with the subscription rate-limit
//                           headers (the CLI reports them only for OAuth logins)
//   anything else        -> the text "Hello from the fake model."
// Streaming requests get server-sent events; others one JSON message. Other paths (token
// counting and the like) get a small JSON answer.
'use strict';
const fs = require('fs');
const http = require('http');

const logPath = process.argv[2];
const seen = [];
let counter = 0;

function lastUser(messages) {
  for (let i = (messages || []).length - 1; i >= 0; i--) {
    if (messages[i].role === 'user') return messages[i];
  }
  return null;
}

function blocksOf(message) {
  if (!message) return [];
  if (typeof message.content === 'string') return [{ type: 'text', text: message.content }];
  return Array.isArray(message.content) ? message.content : [];
}

function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((b) => (b && b.type === 'text' ? b.text : '')).join('');
}

// script: the content blocks of the reply, plus how fast to stream text.
function script(body) {
  const blocks = blocksOf(lastUser(body.messages));
  const result = blocks.find((b) => b.type === 'tool_result');
  if (result) {
    return { blocks: [{ type: 'text', text: 'tool said: ' + textOf(result.content) }] };
  }
  const text = blocks.map((b) => (b.type === 'text' ? b.text : '')).join('\n');
  const id = 'toolu_fake' + ++counter;
  const tool = /\[\[tool:(\w+) (\{.*?\})\]\]/s.exec(text);
  if (tool) {
    return { blocks: [{ type: 'tool_use', id, name: tool[1], input: JSON.parse(tool[2]) }] };
  }
  const bash = /\[\[bash:(.*?)\]\]/s.exec(text);
  if (bash) {
    return {
      blocks: [
        { type: 'text', text: 'Running it.' },
        { type: 'tool_use', id, name: 'Bash', input: { command: bash[1], description: 'fake command' } },
      ],
    };
  }
  if (text.includes('[[ask]]')) {
    const question = {
      question: 'Which colour?',
      header: 'Colour',
      multiSelect: false,
      options: [
        { label: 'Red', description: 'warm' },
        { label: 'Blue', description: 'cool' },
      ],
    };
    return { blocks: [{ type: 'tool_use', id, name: 'AskUserQuestion', input: { questions: [question] } }] };
  }
  if (text.includes('[[plan]]')) {
    return { blocks: [{ type: 'tool_use', id, name: 'ExitPlanMode', input: { plan: '# Plan\n1. do it' } }] };
  }
  if (text.includes('[[thinking]]')) {
    return {
      blocks: [
        { type: 'thinking', thinking: 'Let me think about this.' },
        { type: 'text', text: 'Thought it through.' },
      ],
    };
  }
  if (text.includes('[[slow]]')) {
    return { blocks: [{ type: 'text', text: 'slow '.repeat(100) }], pieces: 100, pauseMs: 40 };
  }
  return { blocks: [{ type: 'text', text: 'Hello from the fake model.' }] };
}

// rateLimitHeaders: the unified rate-limit headers of a subscription login: the five-hour
// window a quarter used, the seven-day window half used, resets at fixed times.
function rateLimitHeaders(body) {
  const blocks = blocksOf(lastUser(body.messages));
  const text = blocks.map((b) => (b.type === 'text' ? b.text : '')).join('\n');
  if (!text.includes('[[ratelimit]]')) return {};
  return {
    'anthropic-ratelimit-unified-status': 'allowed',
    'anthropic-ratelimit-unified-reset': '1900000000',
    'anthropic-ratelimit-unified-representative-claim': 'five_hour',
    'anthropic-ratelimit-unified-5h-status': 'allowed',
    'anthropic-ratelimit-unified-5h-utilization': '0.25',
    'anthropic-ratelimit-unified-5h-reset': '1900000000',
    'anthropic-ratelimit-unified-7d-status': 'allowed',
    'anthropic-ratelimit-unified-7d-utilization': '0.5',
    'anthropic-ratelimit-unified-7d-reset': '1900500000',
    'anthropic-ratelimit-unified-overage-status': 'rejected',
    'anthropic-ratelimit-unified-fallback-percentage': '0.5',
  };
}

function usage(body) {
  return {
    input_tokens: 100 + 10 * (body.messages || []).length,
    output_tokens: 20,
    cache_read_input_tokens: 0,
    cache_creation_input_tokens: 0,
  };
}

function send(res, event, data) {
  res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function split(text, pieces) {
  const size = Math.max(1, Math.ceil(text.length / pieces));
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

async function stream(res, body, plan) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...rateLimitHeaders(body) });
  const u = usage(body);
  const id = 'msg_fake' + ++counter;
  send(res, 'message_start', {
    type: 'message_start',
    message: {
      id, type: 'message', role: 'assistant', model: body.model, content: [],
      stop_reason: null, stop_sequence: null, usage: { ...u, output_tokens: 1 },
    },
  });
  let stop = 'end_turn';
  for (let i = 0; i < plan.blocks.length; i++) {
    const b = plan.blocks[i];
    if (res.destroyed) return;
    if (b.type === 'text') {
      send(res, 'content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'text', text: '' } });
      for (const piece of split(b.text, plan.pieces || 1)) {
        if (res.destroyed) return;
        send(res, 'content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'text_delta', text: piece } });
        if (plan.pauseMs) await sleep(plan.pauseMs);
      }
    } else if (b.type === 'thinking') {
      send(res, 'content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'thinking', thinking: '' } });
      send(res, 'content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'thinking_delta', thinking: b.thinking } });
      send(res, 'content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'signature_delta', signature: 'c2ln' } });
    } else if (b.type === 'tool_use') {
      stop = 'tool_use';
      send(res, 'content_block_start', { type: 'content_block_start', index: i, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } });
      send(res, 'content_block_delta', { type: 'content_block_delta', index: i, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input) } });
    }
    send(res, 'content_block_stop', { type: 'content_block_stop', index: i });
  }
  send(res, 'message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: u.output_tokens } });
  send(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

function whole(res, body, plan) {
  const content = plan.blocks.map((b) => (b.type === 'thinking' ? { ...b, signature: 'c2ln' } : b));
  const stop = content.some((b) => b.type === 'tool_use') ? 'tool_use' : 'end_turn';
  res.writeHead(200, { 'content-type': 'application/json', ...rateLimitHeaders(body) });
  res.end(JSON.stringify({
    id: 'msg_fake' + ++counter, type: 'message', role: 'assistant', model: body.model, content,
    stop_reason: stop, stop_sequence: null, usage: usage(body),
  }));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks).toString('utf8');
    if (req.method === 'GET' && req.url === '/requests') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(seen));
      return;
    }
    let body = {};
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch (e) {
      body = { unparsed: raw };
    }
    const record = { method: req.method, path: req.url, headers: req.headers, body };
    seen.push(record);
    if (logPath) fs.appendFileSync(logPath, JSON.stringify(record) + '\n');
    const path = req.url.split('?')[0];
    if (req.method === 'POST' && path === '/v1/messages') {
      const plan = script(body);
      if (body.stream) {
        stream(res, body, plan).catch(() => res.destroy());
      } else {
        whole(res, body, plan);
      }
      return;
    }
    if (path === '/v1/messages/count_tokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 100 }));
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
  });
});

server.listen(0, '127.0.0.1', () => console.log(server.address().port));
