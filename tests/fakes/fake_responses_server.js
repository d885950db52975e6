// fake_responses_server.js: a stand-in for the OpenAI Responses API that the real Codex
// CLI talks to in tests. Listens on 127.0.0.1 (port 0 unless given as the first argument)
// and prints the port on its first line of output.
//
// Every POST to a path ending in "/responses" gets one streamed assistant message and a
// completed response whose usage grows with each request (1000 input tokens of which 400
// cached, and 20 output tokens more each time), with the account's rate-limit headers
// (five-hour and weekly windows). Other requests get an empty 200 JSON reply.
//
// Markers in the latest user message change the reply: "[slow]" streams the message as
// one text delta every 200 ms for about 20 s (until the client goes away), "[500]" answers
// with a server error, "[stale]" answers its first six requests (the CLI's try and its
// five retries) 401 with an expired sign-in. Tool markers make the first reply a tool call and the reply after
// its result the message "Got: " and that result: "[shell]" runs printf, "[patch]" adds
// hello.txt through apply_patch, "[long]" writes its shell's PID to long.pid, creates
// long.ready 2 s later (by then a stop no longer ends it by itself), sleeps 30 s and then
// creates late.txt, "[touch]" creates allowed.txt by a command that asks to
// run outside the sandbox (so it needs the user's approval), "[ask]" asks one question,
// "[perms]" asks for network access, "[reason]" sends a reasoning summary before the message.
// "[two]" answers in steps, each a message and then a command: "First reply." with a quick
// command, then "Second reply." with one that creates two.ready and sleeps 60 s, which the
// turn waits for up to 30 s.
'use strict';
const http = require('http');

let requests = 0;
let staleAnswers = 0;

function sse(res, type, body) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...body })}\n\n`);
}

// lastUser: the text of the last user message of a request body, and the outputs of the
// tool calls after it.
function lastUser(body) {
  let parsed;
  try { parsed = JSON.parse(body); } catch (e) { return { text: '', outputs: [] }; }
  const input = Array.isArray(parsed.input) ? parsed.input : [];
  for (let i = input.length - 1; i >= 0; i -= 1) {
    const m = input[i];
    if (m && m.role === 'user' && Array.isArray(m.content)) {
      const outputs = input.slice(i + 1).filter((x) => x && x.type === 'function_call_output')
        .map((x) => (typeof x.output === 'string' ? x.output : JSON.stringify(x.output)));
      return { text: m.content.map((c) => c.text || '').join(''), outputs };
    }
  }
  return { text: '', outputs: [] };
}

const patch = "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: hello.txt\n+hi\n*** End Patch\nEOF\n";
const toolCalls = {
  '[shell]': { name: 'exec_command', args: { cmd: "printf 'one\\ntwo\\n'" } },
  '[patch]': { name: 'exec_command', args: { cmd: patch } },
  '[long]': { name: 'exec_command', args: { cmd: 'echo $$ > long.pid; sleep 2; touch long.ready; sleep 30; touch late.txt' } },
  '[touch]': {
    name: 'exec_command',
    args: { cmd: 'touch allowed.txt', sandbox_permissions: 'require_escalated', justification: 'make allowed.txt' },
  },
  '[ask]': {
    namespace: 'message_user', name: 'request_user_input',
    args: { questions: [{ id: 'color', header: 'Color', question: 'Which color?',
      options: [{ label: 'Red', description: 'warm' }, { label: 'Blue', description: 'cool' }] }] },
  },
  '[perms]': {
    namespace: 'permissions', name: 'request_permissions',
    args: { permissions: { network: { enabled: true } }, reason: 'fetch the packages' },
  },
};

const steps = {
  '[two]': [
    { text: 'First reply.', cmd: "printf 'one'" },
    { text: 'Second reply.', cmd: 'touch two.ready; sleep 60', wait: 30000 },
  ],
};

function slowStream(res, id) {
  const itemId = `msg_slow_${requests}`;
  sse(res, 'response.output_item.added', {
    output_index: 0, item: { type: 'message', role: 'assistant', id: itemId, content: [] },
  });
  let n = 0;
  const timer = setInterval(() => {
    n += 1;
    sse(res, 'response.output_text.delta', { item_id: itemId, output_index: 0, content_index: 0, delta: `tick ${n} ` });
    if (n >= 100) { clearInterval(timer); res.end(); }
  }, 200);
  res.on('close', () => clearInterval(timer));
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    if (req.method !== 'POST' || !req.url.split('?')[0].endsWith('/responses')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(req.url.includes('models') ? '{"models":[],"data":[]}' : '{}');
      return;
    }
    requests += 1;
    const id = `resp_${requests}`;
    const user = lastUser(Buffer.concat(chunks).toString('utf8'));
    const said = user.text;
    if (said.includes('[stale]') && staleAnswers < 6) {
      staleAnswers += 1;
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"Your access token could not be refreshed. Please sign in again.","type":"invalid_request_error","code":"token_expired"}}');
      return;
    }
    if (said.includes('[500]')) {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"fake server error","type":"server_error"}}');
      return;
    }
    const now = Math.floor(Date.now() / 1000);
    res.writeHead(200, {
      'content-type': 'text/event-stream',
      'x-codex-primary-used-percent': String(10 + requests),
      'x-codex-primary-window-minutes': '300',
      'x-codex-primary-reset-at': String(now + 3600),
      'x-codex-secondary-used-percent': '4',
      'x-codex-secondary-window-minutes': '10080',
      'x-codex-secondary-reset-at': String(now + 86400),
    });
    sse(res, 'response.created', { response: { id } });
    if (said.includes('[slow]')) return slowStream(res, id);
    const stepped = Object.keys(steps).find((m) => said.includes(m));
    const step = stepped && steps[stepped][user.outputs.length];
    if (step) {
      sse(res, 'response.output_item.done', {
        item: { type: 'message', role: 'assistant', id: `msg_${requests}`, content: [{ type: 'output_text', text: step.text }] },
      });
      sse(res, 'response.output_item.done', {
        item: { type: 'function_call', id: `fc_${requests}`, call_id: `call_${requests}`, name: 'exec_command',
          arguments: JSON.stringify({ cmd: step.cmd, yield_time_ms: step.wait || 10000 }) },
      });
      sse(res, 'response.completed', { response: { id, usage: { input_tokens: 1000, output_tokens: 20, total_tokens: 1020 } } });
      res.end();
      return;
    }
    const marker = Object.keys(toolCalls).find((m) => said.includes(m));
    if (said.includes('[reason]')) {
      sse(res, 'response.output_item.done', {
        item: { type: 'reasoning', id: `rs_${requests}`, summary: [{ type: 'summary_text', text: 'Thinking it over' }] },
      });
    }
    if (marker && user.outputs.length === 0) {
      const call = toolCalls[marker];
      const item = { type: 'function_call', id: `fc_${requests}`, call_id: `call_${requests}`, name: call.name,
        arguments: JSON.stringify(call.args) };
      if (call.namespace) item.namespace = call.namespace;
      sse(res, 'response.output_item.done', { item });
    } else {
      const text = marker ? `Got: ${user.outputs[user.outputs.length - 1]}` : 'Done.';
      const item = {
        type: 'message', role: 'assistant', id: `msg_${requests}`,
        content: [{ type: 'output_text', text }],
      };
      sse(res, 'response.output_item.done', { item });
    }
    sse(res, 'response.completed', {
      response: {
        id,
        usage: {
          input_tokens: 1000 * requests,
          input_tokens_details: { cached_tokens: 400 * requests },
          output_tokens: 20 * requests,
          output_tokens_details: { reasoning_tokens: 0 },
          total_tokens: 1020 * requests,
        },
      },
    });
    res.end();
  });
});

server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
