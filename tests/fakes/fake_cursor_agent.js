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
//   [[exit]]          the process exits at once
// FAKE_CURSOR_MODE (comma separated): "stubborn" keeps running after its input ends;
// "terminalauth" offers only a terminal login; "authfail" fails "authenticate";
// "protocol2" answers protocol version 2; "nolist" leaves out the listing capability;
// "nomodels" gives a new session no configuration options (by default: a model option
// and a reasoning option given as a group).
// "deaf" ignores "session/cancel".
// FAKE_CURSOR_LOG names a file that gets the method of every request, one a line.
// FAKE_CURSOR_HISTORY names a JSON file mapping session ids to the updates that
// "session/load" replays for a session this process has not seen yet.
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

function storedHistory(sessionId) {
  if (!process.env.FAKE_CURSOR_HISTORY) return [];
  const stored = JSON.parse(fs.readFileSync(process.env.FAKE_CURSOR_HISTORY, 'utf8'));
  return (stored[sessionId] || []).slice();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sessions = new Map();  // session id -> { history: [updates], cancel: fn | null }
let nextSession = 0;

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
      return {
        protocolVersion: modes.has('protocol2') ? 2 : 1,
        agentCapabilities: {
          loadSession: true,
          sessionCapabilities: modes.has('nolist') ? {} : { list: {} },
        },
        authMethods,
      };
    })
    .onRequest('authenticate', ({ params }) => {
      logMethod(`authenticate ${params.methodId}`);
      if (modes.has('authfail')) throw acp.RequestError.authRequired();
      return {};
    })
    .onRequest('session/new', () => {
      logMethod('session/new');
      const sessionId = `fake-session-${++nextSession}`;
      sessions.set(sessionId, { history: [], cancel: null });
      if (modes.has('nomodels')) return { sessionId };
      return {
        sessionId,
        configOptions: [
          {
            id: 'model', name: 'Model', category: 'model', type: 'select',
            currentValue: 'gpt-9[context=272k,reasoning_effort=high]',
            options: [
              { value: 'default[]', name: 'Auto' },
              { value: 'gpt-9[context=272k,reasoning_effort=high]', name: 'GPT-9' },
              { value: 'sonnet-9[thinking=true]', name: 'Sonnet 9' },
            ],
          },
          {
            id: 'reasoning', name: 'Reasoning', category: 'thought_level', type: 'select',
            currentValue: 'high',
            options: [{ group: 'levels', options: [{ value: 'high', name: 'High' }, { value: 'ultra', name: 'Ultra' }] }],
          },
        ],
      };
    })
    .onRequest('session/load', async ({ params, client }) => {
      const s = sessions.get(params.sessionId) || { history: storedHistory(params.sessionId), cancel: null };
      sessions.set(params.sessionId, s);
      for (const update of s.history) {
        await client.notify('session/update', { sessionId: params.sessionId, update });
      }
      return null;
    })
    .onRequest('session/list', () => ({
      sessions: [...sessions.keys()].map((sessionId) => ({ sessionId, cwd: process.cwd() })),
    }))
    .onRequest('session/prompt', async ({ params, client }) => {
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
          case 'noise': process.stdout.write('this is not json\n\n'); break;
          case 'exit': process.exit(3); break;
          default: break;
        }
      }
      s.cancel = null;
      return { stopReason: cancelled ? 'cancelled' : 'end_turn' };
    })
    .onNotification('session/cancel', ({ params }) => {
      if (modes.has('deaf')) return;
      const s = sessions.get(params.sessionId);
      if (s && s.cancel) s.cancel();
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
