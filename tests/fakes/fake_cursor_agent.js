#!/usr/bin/env node
// fake_cursor_agent.js: a stand-in for the Cursor agent's ACP mode (`<bin> acp`), written on
// the Agent Client Protocol library, for what the real agent cannot be made to do on
// demand. It answers "initialize", "authenticate", "session/new", "session/load" (which
// replays the session's history as updates first), "session/list" and "session/prompt";
// "session/cancel" ends the running prompt with stopReason "cancelled".
//
// A prompt's text picks what the turn does through markers (any number, in order):
//   [[text WORDS]]    an agent message chunk with WORDS (default when no marker: "hello")
//   [[tick N MS]]     N agent thought chunks, MS apart
//   [[quiet MS]]      nothing for MS milliseconds
//   [[hold]]          no reply until cancelled
//   [[ask]]           a permission request; the chosen option id comes back as a chunk
//                     ([[ask silent]]: nothing comes back)
//   [[noise]]         a line that is not JSON, then a blank line
//   [[run CMD]]       `sh -c CMD` started as a child of the agent, not waited for
// The agent's own requests for a decision; each reply is logged (FAKE_CURSOR_LOG) as
// "reply <word> <JSON of the result, or {"error": code}>":
//   [[permission KIND K1,K2]]  a permission request for a tool call of KIND whose options
//                     have the kinds K1, K2, ... and the IDs "opt-K1", ...
//   [[question]]      "cursor/ask_question": "Colour?" with options Red, Green and Blue
//   [[createplan]]    "cursor/create_plan"
//   [[unsupported]]   a request of a method no client knows
//   [[exit]]          the process exits at once
// Markers of what the agent reports while it works:
//   [[tool ID KIND]]  a tool call ID of KIND (default "execute"), pending, then an update
//                     that completes it with the text "ID done"
//   [[plan]]          a plan of two entries, the first in progress
//   [[todos]]         a to-do list of two (cursor/update_todos), then a merge that
//                     completes the first
//   [[task ID]]       a finished task notice (cursor/task) for agent ID
//   [[usage N SIZE]]  a usage report: N context tokens used of SIZE, 0.25 USD
// FAKE_CURSOR_MODE (comma separated): "stubborn" keeps running after its input ends and
// ignores SIGTERM; "hangnew" never answers "session/new";
// "terminalauth" offers only a terminal login; "authfail" fails "authenticate";
// "protocol2" answers protocol version 2; "nolist" leaves out the listing capability;
// "nomodels" gives a new session no configuration options (by default: a model option
// and a reasoning option given as a group).
// FAKE_CURSOR_LOG names a file that gets the method of every request, one a line.
// FAKE_CURSOR_PIDS names a file that gets the process ID of every agent started, one a line.
// FAKE_CURSOR_LIST_GATE names a file: "session/list" answers only once that file exists.
// FAKE_CURSOR_LIST_PAGES names a JSON file of the results "session/list" gives in turn, one
// per request (its params logged as "list <params JSON>"); past its end, or where a page is
// null, the request fails; {"endless": true} in place of the list: every request gets one
// session and a next cursor.
// FAKE_CURSOR_HISTORY names a JSON file mapping session ids to the updates that
// "session/load" replays for a session this process has not seen yet.
//
// Session settings, images and stalls:
//   [[settings]]      a chunk "mode=M model=V reasoning=R": the session's current choices
//   [[images]]        a chunk per prompt block, "text: ..." or "image MIME BYTES", also
//                     logged as "block " and that text
//   [[running ID KIND]] a tool call ID of KIND that stays in progress (then [[hold]]: a stall)
// A new session offers the modes agent, plan and ask (current: agent); "session/set_mode"
// and "session/set_config_option" are logged with their mode id, option id and value. A
// recovery prompt (it holds "<vantle-cursor-recovery>") is answered with a chunk
// "recovered: " and its second line, or stalls again under "stallagain". More modes:
// "bareset" answers "session/set_config_option" without options; "setfail" fails it;
// "noauto" leaves the Auto choice out of the model option; "close" announces "session/close" (logged with the session id); "noimage" does not
// accept images; "deaf" ignores "session/cancel"; "endondeny" ends the
// prompt as cancelled once a permission was answered with a reject option; "helper" starts
// a child `sleep 3600` of the agent's own as it starts, as an agent's helper process.
'use strict';
const path = require('path');
const { Readable, Writable } = require('stream');

const sdkPath = path.join(__dirname, '..', '..', '.tools', 'npm', 'node_modules',
                          '@agentclientprotocol', 'sdk', 'dist', 'v1', 'stable', 'acp.js');
const modes = new Set((process.env.FAKE_CURSOR_MODE || '').split(',').filter(Boolean));

const fs = require('fs');
function logMethod(method) {
  if (process.env.FAKE_CURSOR_LOG) fs.appendFileSync(process.env.FAKE_CURSOR_LOG, method + '\n');
}

if (process.env.FAKE_CURSOR_PIDS) fs.appendFileSync(process.env.FAKE_CURSOR_PIDS, process.pid + '\n');
if (modes.has('stubborn')) process.on('SIGTERM', () => {});
if (modes.has('helper')) require('child_process').spawn('sleep', ['3600'], { stdio: 'ignore' });

function storedHistory(sessionId) {
  if (!process.env.FAKE_CURSOR_HISTORY) return [];
  const stored = JSON.parse(fs.readFileSync(process.env.FAKE_CURSOR_HISTORY, 'utf8'));
  return (stored[sessionId] || []).slice();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sessions = new Map();  // session id -> { history: [updates], cancel: fn | null }
let nextSession = 0;
let listed = 0;  // "session/list" requests answered from FAKE_CURSOR_LIST_PAGES

// listedPage: the next page of FAKE_CURSOR_LIST_PAGES; null for a request that fails.
function listedPage(params) {
  logMethod(`list ${JSON.stringify(params)}`);
  const pages = JSON.parse(fs.readFileSync(process.env.FAKE_CURSOR_LIST_PAGES, 'utf8'));
  const i = listed++;
  if (pages.endless) return { sessions: [{ sessionId: `c${i}` }], nextCursor: `p${i}` };
  return i < pages.length ? pages[i] : null;
}

function markers(text) {
  const out = [];
  const re = /\[\[(\w+)([^\]]*)\]\]/g;
  let m;
  while ((m = re.exec(text)) !== null) out.push({ word: m[1], args: m[2].trim() });
  return out;
}

function promptText(prompt) {
  return (prompt || []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
}

// reportMarker: the markers of what the agent reports while it works (see above);
// `update` sends and keeps a session update, `notify` sends one of Cursor's own notices.
async function reportMarker(step, update, notify) {
  const [a, b] = step.args.split(/\s+/);
  switch (step.word) {
    case 'tool': {
      const toolCallId = a || 'tool-1';
      await update({
        sessionUpdate: 'tool_call', toolCallId, title: `Run ${toolCallId}`, kind: b || 'execute',
        status: 'pending', rawInput: { command: `echo ${toolCallId}` },
      });
      await update({
        sessionUpdate: 'tool_call_update', toolCallId, status: 'completed',
        content: [{ type: 'content', content: { type: 'text', text: `${toolCallId} done` } }],
      });
      break;
    }
    case 'plan':
      await update({
        sessionUpdate: 'plan',
        entries: [
          { content: 'Read the code', priority: 'high', status: 'in_progress' },
          { content: 'Fix the bug', priority: 'medium', status: 'pending' },
        ],
      });
      break;
    case 'todos':
      await notify('cursor/update_todos', {
        todos: [{ id: 'todo-1', content: 'Write the test', status: 'pending' },
                { id: 'todo-2', content: 'Make it pass', status: 'pending' }],
        merge: false,
      });
      await notify('cursor/update_todos', {
        todos: [{ id: 'todo-1', content: 'Write the test', status: 'completed' }], merge: true,
      });
      break;
    case 'task':
      await notify('cursor/task', {
        toolCallId: 'task-tool', description: 'Looked around', agentId: a || 'agent-1', durationMs: 1234,
      });
      break;
    case 'usage':
      await update({
        sessionUpdate: 'usage_update', used: Number(a), size: Number(b),
        cost: { amount: 0.25, currency: 'USD' },
      });
      break;
    default: break;
  }
}

// Session settings: the modes and options a session offers, and the prompt's blocks.
function newSettings() {
  return { mode: 'agent', config: { model: 'gpt-9[context=272k,reasoning_effort=high]', reasoning: 'high' } };
}
function settingsOf(sessionId) {
  const s = sessions.get(sessionId) || { history: [], cancel: null };
  if (!s.config) Object.assign(s, newSettings());
  sessions.set(sessionId, s);
  return s;
}
function modeState(s) {
  return {
    currentModeId: s.mode,
    availableModes: [{ id: 'agent', name: 'Agent' }, { id: 'plan', name: 'Plan' }, { id: 'ask', name: 'Ask' }],
  };
}
function configOptions(s) {
  return [
    {
      id: 'model', name: 'Model', category: 'model', type: 'select',
      currentValue: s.config.model,
      options: [
        { value: 'default[]', name: 'Auto' },
        { value: 'gpt-9[context=272k,reasoning_effort=high]', name: 'GPT-9' },
        { value: 'sonnet-9[thinking=true]', name: 'Sonnet 9' },
      ].filter((o) => !(modes.has('noauto') && o.name === 'Auto')),
    },
    {
      id: 'reasoning', name: 'Reasoning', category: 'thought_level', type: 'select',
      currentValue: s.config.reasoning,
      options: [{ group: 'levels', options: [{ value: 'high', name: 'High' }, { value: 'ultra', name: 'Ultra' }] }],
    },
  ];
}
function settingsText(s) {
  const c = s.config || newSettings().config;
  return `mode=${s.mode || 'agent'} model=${c.model} reasoning=${c.reasoning}`;
}
function blockText(b) {
  if (b.type === 'image') return `image ${b.mimeType} ${Buffer.from(b.data, 'base64').length}`;
  return `${b.type}: ${b.text}`;
}
function withSettingsCapabilities(init) {
  const caps = init.agentCapabilities;
  caps.promptCapabilities = { image: !modes.has('noimage') };
  if (modes.has('close')) caps.sessionCapabilities.close = {};
  return init;
}

// decisionRequest: one of the agent's requests for a decision; the reply goes to the log.
let nextTool = 0;
async function decisionRequest(client, sessionId, word, kind, optionKinds) {
  const toolCallId = `decision-${++nextTool}`;
  const requests = {
    permission: ['session/request_permission', {
      sessionId,
      toolCall: { toolCallId, title: `A ${kind} tool`, kind, status: 'pending', rawInput: { command: 'ls' } },
      options: (optionKinds || '').split(',').filter(Boolean)
        .map((k) => ({ optionId: `opt-${k}`, name: k, kind: k })),
    }],
    question: ['cursor/ask_question', {
      sessionId, toolCallId, title: 'Paint',
      questions: [{ id: 'colour', prompt: 'Colour?', allowMultiple: true,
                    options: [{ id: 'r', label: 'Red' }, { id: 'g', label: 'Green' }, { id: 'b', label: 'Blue' }] }],
    }],
    createplan: ['cursor/create_plan', { sessionId, toolCallId, name: 'Tidy', overview: 'Tidy up', plan: '1. sweep' }],
    unsupported: ['cursor/unheard_of', { sessionId }],
  };
  const [method, params] = requests[word];
  let reply;
  try {
    reply = await client.request(method, params);
  } catch (e) {
    reply = { error: e && e.code };
  }
  logMethod(`reply ${word} ${JSON.stringify(reply)}`);
  return reply;
}

async function main() {
  const acp = await import(sdkPath);
  const chunk = (kind, text) => ({ sessionUpdate: kind, content: { type: 'text', text } });

  const app = acp.agent({ name: 'fake-cursor-agent' })
    .onRequest('initialize', () => {
      logMethod('initialize');
      const authMethods = modes.has('terminalauth')
        ? [{ id: 'cursor_login', name: 'Cursor login', type: 'terminal', args: ['login'] }]
        : [{ id: 'api_key', name: 'API key', type: 'env_var', vars: [{ name: 'CURSOR_API_KEY' }] },
           { id: 'cursor_login', name: 'Cursor login' }];
      return withSettingsCapabilities({
        protocolVersion: modes.has('protocol2') ? 2 : 1,
        agentCapabilities: {
          loadSession: true,
          sessionCapabilities: modes.has('nolist') ? {} : { list: {} },
        },
        authMethods,
      });
    })
    .onRequest('authenticate', ({ params }) => {
      logMethod(`authenticate ${params.methodId}`);
      if (modes.has('authfail')) throw acp.RequestError.authRequired();
      return {};
    })
    .onRequest('session/new', () => {
      logMethod('session/new');
      if (modes.has('hangnew')) return new Promise(() => {});
      const sessionId = `fake-session-${++nextSession}`;
      const s = { history: [], cancel: null, ...newSettings() };
      sessions.set(sessionId, s);
      if (modes.has('nomodels')) return { sessionId };
      return { sessionId, modes: modeState(s), configOptions: configOptions(s) };
    })
    .onRequest('session/load', async ({ params, client }) => {
      logMethod('session/load');
      const s = sessions.get(params.sessionId) || { history: storedHistory(params.sessionId), cancel: null };
      sessions.set(params.sessionId, s);
      for (const update of s.history) {
        await client.notify('session/update', { sessionId: params.sessionId, update });
      }
      return null;
    })
    .onRequest('session/list', async ({ params }) => {
      logMethod('session/list');
      const gate = process.env.FAKE_CURSOR_LIST_GATE;
      while (gate && !fs.existsSync(gate)) await new Promise((resolve) => setTimeout(resolve, 20));
      if (process.env.FAKE_CURSOR_LIST_PAGES) {
        const page = listedPage(params);
        if (!page) throw acp.RequestError.internalError();
        return page;
      }
      return { sessions: [...sessions.keys()].map((sessionId) => ({ sessionId, cwd: process.cwd() })) };
    })
    .onRequest('session/prompt', async ({ params, client }) => {
      logMethod('session/prompt');
      const sessionId = params.sessionId;
      const s = sessions.get(sessionId) || { history: [], cancel: null };
      sessions.set(sessionId, s);
      const text = promptText(params.prompt);
      s.history.push(chunk('user_message_chunk', text));
      let cancelled = false;
      const cancelledNow = new Promise((resolve) => {
        s.cancel = () => { cancelled = true; resolve(); };
      });
      const update = async (u) => {
        s.history.push(u);
        await client.notify('session/update', { sessionId, update: u });
      };
      if (text.includes('<vantle-cursor-recovery>')) {
        if (modes.has('stallagain')) await cancelledNow;
        else await update(chunk('agent_message_chunk', `recovered: ${text.split('\n')[1]}`));
        s.cancel = null;
        return { stopReason: cancelled ? 'cancelled' : 'end_turn' };
      }
      const steps = markers(text);
      if (steps.length === 0) steps.push({ word: 'text', args: 'hello' });
      for (const step of steps) {
        if (cancelled) break;
        const [a, b] = step.args.split(/\s+/);
        switch (step.word) {
          case 'text': await update(chunk('agent_message_chunk', step.args)); break;
          case 'tick':
            for (let i = 0; i < Number(a) && !cancelled; i++) {
              await update(chunk('agent_thought_chunk', `tick ${i}`));
              await Promise.race([sleep(Number(b)), cancelledNow]);
            }
            break;
          case 'quiet': await Promise.race([sleep(Number(a)), cancelledNow]); break;
          case 'hold': await cancelledNow; break;
          case 'run': require('child_process').spawn('sh', ['-c', step.args], { stdio: 'ignore' }); break;
          case 'ask': {
            let answer = {};
            try {
              answer = await client.request('session/request_permission', {
                sessionId,
                toolCall: { toolCallId: 'tool-1', title: 'Run ls', kind: 'execute', status: 'pending' },
                options: [
                  { optionId: 'allow-once', name: 'Allow', kind: 'allow_once' },
                  { optionId: 'reject-once', name: 'Reject', kind: 'reject_once' },
                ],
              });
            } catch (e) {
              answer = { outcome: { outcome: 'error' } };
            }
            const outcome = answer.outcome || {};
            if (a !== 'silent') {
              await update(chunk('agent_message_chunk', outcome.optionId || outcome.outcome || 'none'));
            }
            break;
          }
          case 'permission': case 'question': case 'createplan': case 'unsupported': {
            const reply = await decisionRequest(client, sessionId, step.word, a, b);
            const chosen = reply && reply.outcome && reply.outcome.optionId;
            if (modes.has('endondeny') && String(chosen).startsWith('opt-reject')) cancelled = true;
            break;
          }
          case 'noise': process.stdout.write('this is not json\n\n'); break;
          case 'settings': await update(chunk('agent_message_chunk', settingsText(s))); break;
          case 'images': {
            // One write for the whole prompt: another agent (the model listing's) logs to the
            // same file at the same time, and must not land between the blocks.
            const blocks = params.prompt || [];
            logMethod(blocks.map((b) => `block ${blockText(b)}`).join('\n'));
            for (const b of blocks) await update(chunk('agent_message_chunk', blockText(b)));
            break;
          }
          case 'running':
            await update({ sessionUpdate: 'tool_call', toolCallId: a, title: `run ${a}`, kind: b, status: 'in_progress' });
            break;
          case 'exit': process.exit(3); break;
          default: await reportMarker(step, update, (method, p) => client.notify(method, { sessionId, ...p })); break;
        }
      }
      s.cancel = null;
      return { stopReason: cancelled ? 'cancelled' : 'end_turn' };
    })
    .onRequest('session/set_mode', ({ params }) => {
      logMethod(`session/set_mode ${params.modeId}`);
      settingsOf(params.sessionId).mode = params.modeId;
      return {};
    })
    .onRequest('session/set_config_option', ({ params }) => {
      logMethod(`session/set_config_option ${params.configId} ${params.value}`);
      if (modes.has('setfail')) throw acp.RequestError.invalidParams({ configId: params.configId });
      const s = settingsOf(params.sessionId);
      s.config[params.configId] = params.value;
      return modes.has('bareset') ? {} : { configOptions: configOptions(s) };
    })
    .onRequest('session/close', ({ params }) => {
      logMethod(`session/close ${params.sessionId}`);
      return {};
    })
    .onNotification('session/cancel', ({ params }) => {
      if (modes.has('deaf')) return;
      const s = sessions.get(params.sessionId);
      if (s && s.cancel) s.cancel();
    });

  // The client's cancels and decision answers in the order they arrive (the SDK hands
  // notifications and replies on in an order of its own), as "in " and the line's gist.
  let arriving = '';
  process.stdin.on('data', (bytes) => {
    arriving += bytes;
    for (let nl; (nl = arriving.indexOf('\n')) >= 0;) {
      const line = arriving.slice(0, nl);
      arriving = arriving.slice(nl + 1);
      let m;
      try { m = JSON.parse(line); } catch (e) { continue; }
      if (m.method === 'session/cancel') logMethod('in session/cancel');
      else if (!m.method && m.result && m.result.outcome) logMethod(`in reply ${JSON.stringify(m.result)}`);
    }
  });
  const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
  const connection = app.connect(stream);
  await connection.closed;
  if (modes.has('stubborn')) {
    setInterval(() => {}, 1000);
    return;
  }
  process.exit(0);
}

main().catch((e) => {
  process.stderr.write(`fake cursor agent failed: ${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
