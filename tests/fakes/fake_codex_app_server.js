#!/usr/bin/env node
// fake_codex_app_server.js: a stand-in for `codex app-server` for what the real one cannot
// be made to do on demand: replies that come late, never or under a text id, chatter on
// its output, an exit in the middle of a call or a turn, and a stale sign-in. Run as
// `fake_codex_app_server.js app-server`; FAKE_CODEX_MODE picks the behaviour (comma
// separated words, below) and FAKE_CODEX_STATE names a file that counts the starts.
// `--version` prints a supported version.
//
// Methods: "initialize"; "echo" (result {method, params}); "log" (result {lines}: every
// line read so far); "silent" (no reply); "late" (reply after 300 ms); "textid" (a reply
// under the id as text first, then the real one); "chatter" (blank, white-space and
// non-JSON lines, a notification and a server request with the raw id 1.50 and a request
// that also carries "result", then the reply); "exit" (exits at once); "closeinput"
// (closes its input and stays); "thread/start",
// "thread/resume"; "turn/start", "turn/steer", "turn/interrupt"; "model/list".
// Modes: "die" (exit 100 ms after a turn started), "stale" (on the first start,
// "turn/start" fails with an expired sign-in), "stubborn" (keeps running after its input
// ends, and ignores SIGTERM), "noinit" ("initialize" gets no reply), "hold" (a turn runs until interrupted), "stalenote" (a turn reports an expired
// sign-in as an error notification and still completes), "refuseturn" ("turn/start" gets an
// error reply), "lateinterrupt" (an interrupted
// turn completes 1 s after the interrupt's reply), "deafinterrupt" (an interrupted turn
// never completes, though the interrupt is answered), "earlier" (before its reply to
// "turn/start", the thread's token usage of an earlier turn, as the real one reports it
// after "thread/resume", reaching a reader that fell behind just then).
// FAKE_CODEX_HISTORY names a JSON file {"items": [...], "turns": [...]} that
// "thread/items/list" and "thread/turns/list" give two to a page, with cursors "opaque:<n>"
// (a missing file: an error reply "no history").
// FAKE_CODEX_THREADS names a JSON file that "thread/list" answers as its result, read at
// each call (a missing file: an error reply "no threads"); each call is logged as
// "thread/list <params JSON>" (FAKE_CODEX_TURNS).
// FAKE_CODEX_SCRIPT names a file of JSON lines that a started turn sends instead of its
// reply: "$THREAD" and "$TURN" in a line become the thread and turn ids; {"sleepMs": n}
// pauses, {"await": id} waits for our reply to the server request with that id; a script
// that sends no "turn/completed" leaves the turn running until it is interrupted;
// {"deafOn": TEXT} stops reading its input at the first chunk that holds TEXT, so that a
// long write to it cannot finish, and logs "deaf" (FAKE_CODEX_TURNS); {"awaitDeaf": true}
// waits until that happened.
// FAKE_CODEX_RELEASE names a file whose appearance ends what waits for it: a "turn/steer"
// (logged as "steer" to FAKE_CODEX_TURNS when it comes) gets no reply before it, and a
// deaf input reads again once it is there.
'use strict';
const fs = require('fs');
const readline = require('readline');

if (process.argv.includes('--version')) {
  process.stdout.write('codex-cli 0.177.3\n');
  process.exit(0);
}
const modes = new Set((process.env.FAKE_CODEX_MODE || '').split(',').filter(Boolean));
if (modes.has('stubborn')) process.on('SIGTERM', () => {});
let starts = 1;
if (process.env.FAKE_CODEX_STATE) {
  try { starts = Number(fs.readFileSync(process.env.FAKE_CODEX_STATE, 'utf8')) + 1; } catch (e) { starts = 1; }
  fs.writeFileSync(process.env.FAKE_CODEX_STATE, String(starts));
}
const seen = [];
let threads = 0;
let turns = 0;
const running = new Map();
let inputClosedOnPurpose = false;  // turn id -> thread id

function send(o) { process.stdout.write(JSON.stringify(o) + '\n'); }
function raw(text) { process.stdout.write(text + '\n'); }
function reply(id, result) { send({ id, result }); }

function complete(threadId, turnId, status) {
  running.delete(turnId);
  send({ method: 'turn/completed', params: { threadId, turn: { id: turnId, status, durationMs: 5, error: null } } });
}

const replied = new Map();  // server request id -> waiter
let deafOn = null;  // the text whose arrival stops the input
let deafened = null;  // resolves the script's wait for it

function logTurn(word) {
  if (process.env.FAKE_CODEX_TURNS) fs.appendFileSync(process.env.FAKE_CODEX_TURNS, word + '\n');
}

// whenReleased: runs `then` once FAKE_CODEX_RELEASE exists (at once without it).
function whenReleased(then) {
  const file = process.env.FAKE_CODEX_RELEASE;
  if (!file || fs.existsSync(file)) return then();
  const poll = setInterval(() => {
    if (fs.existsSync(file)) { clearInterval(poll); then(); }
  }, 20);
}

async function playScript(threadId, turnId) {
  const lines = fs.readFileSync(process.env.FAKE_CODEX_SCRIPT, 'utf8').split('\n').filter((l) => l.trim());
  for (const line of lines) {
    const step = JSON.parse(line.split('$THREAD').join(threadId).split('$TURN').join(turnId));
    if (step.sleepMs !== undefined) {
      await new Promise((r) => setTimeout(r, step.sleepMs));
    } else if (step.deafOn !== undefined) {
      deafOn = step.deafOn;
    } else if (step.awaitDeaf !== undefined) {
      await new Promise((r) => { if (deafOn === null) r(); else deafened = r; });
    } else if (step.await !== undefined) {
      await new Promise((r) => {
        if (replied.get(step.await) === true) r(); else replied.set(step.await, r);
      });
    } else {
      if (step.method === 'turn/completed') running.delete(turnId);
      send(step);
    }
  }
}

function startTurn(id, params) {
  if (modes.has('stale') && starts === 1) {
    send({ id, error: { code: -32000, message: 'Your access token could not be refreshed. Please sign in again.' } });
    return;
  }
  if (modes.has('refuseturn')) {
    send({ id, error: { code: -32000, message: 'turn refused' } });
    return;
  }
  turns += 1;
  const turnId = `turn-${starts}-${turns}`;
  const threadId = params.threadId;
  running.set(turnId, threadId);
  if (modes.has('earlier')) {
    send({ method: 'thread/tokenUsage/updated', params: { threadId, turnId: 'turn-earlier', tokenUsage: {
      total: { inputTokens: 900, outputTokens: 90 }, last: { inputTokens: 900, outputTokens: 90 } } } });
  }
  reply(id, { turn: { id: turnId, status: 'inProgress' } });
  if (modes.has('die')) { setTimeout(() => process.exit(1), 100); return; }
  if (process.env.FAKE_CODEX_SCRIPT) { playScript(threadId, turnId); return; }
  if (modes.has('hold')) return;
  if (modes.has('stalenote')) {
    send({ method: 'error', params: { threadId, turnId, willRetry: false,
      error: { message: 'Your access token could not be refreshed. Please sign in again.' } } });
  }
  const item = { type: 'agentMessage', id: 'msg_1', text: 'Done.' };
  send({ method: 'item/started', params: { threadId, turnId, item: { ...item, text: '' } } });
  send({ method: 'item/agentMessage/delta', params: { threadId, turnId, itemId: 'msg_1', delta: 'Done.' } });
  send({ method: 'item/completed', params: { threadId, turnId, item } });
  complete(threadId, turnId, 'completed');
}

function historyPage(id, key, params) {
  let all;
  try { all = JSON.parse(fs.readFileSync(process.env.FAKE_CODEX_HISTORY || '', 'utf8'))[key] || []; } catch (e) {
    send({ id, error: { code: -32000, message: 'no history' } });
    return;
  }
  const from = params.cursor ? Number(params.cursor.split(':')[1]) : 0;
  const data = all.slice(from, from + 2);
  reply(id, { data, nextCursor: from + 2 < all.length ? `opaque:${from + 2}` : null });
}

function threadList(id, params) {
  logTurn(`thread/list ${JSON.stringify(params)}`);
  let result;
  try { result = JSON.parse(fs.readFileSync(process.env.FAKE_CODEX_THREADS || '', 'utf8')); } catch (e) {
    send({ id, error: { code: -32000, message: 'no threads' } });
    return;
  }
  reply(id, result);
}

const handlers = {
  'thread/list': (id, method, params) => threadList(id, params),
  'thread/items/list': (id, method, params) => historyPage(id, 'items', params),
  'thread/turns/list': (id, method, params) => historyPage(id, 'turns', params),
  initialize: (id) => {
    if (!modes.has('noinit')) reply(id, { userAgent: 'fake-codex/0.177.3', codexHome: '/fake-home' });
  },
  echo: (id, method, params) => reply(id, { method, params }),
  log: (id) => reply(id, { lines: seen.slice(0, -1) }),
  silent: () => {},
  late: (id) => setTimeout(() => reply(id, { late: true }), 300),
  textid: (id) => { send({ id: String(id), result: { text: true } }); reply(id, { text: false }); },
  chatter: (id) => {
    raw('');
    raw('   \t ');
    raw('this is not json');
    raw('{"method":"note","params":{"n":1}}');
    raw('{"id": 1.50, "method":"ask","params":{"q":"?"}}');
    raw('{"id":"both","method":"ask","result":{},"params":{}}');
    raw('{"id":99999,"result":{}}');
    reply(id, { chatter: true });
  },
  exit: () => process.exit(3),
  closeinput: (id) => { inputClosedOnPurpose = true; rl.close(); fs.closeSync(0); reply(id, { closed: true }); setInterval(() => {}, 1000); },
  'thread/start': (id) => { threads += 1; reply(id, { thread: { id: `thread-${starts}-${threads}` } }); },
  'thread/resume': (id, method, params) => reply(id, { thread: { id: params.threadId } }),
  'turn/start': (id, method, params) => {
    if (process.env.FAKE_CODEX_TURNS) fs.appendFileSync(process.env.FAKE_CODEX_TURNS, 'turn\n');
    startTurn(id, params);
  },
  'turn/steer': (id, method, params) => {
    logTurn('steer');
    whenReleased(() => reply(id, { turnId: params.expectedTurnId }));
  },
  'turn/interrupt': (id, method, params) => {
    reply(id, {});
    const end = () => { if (running.has(params.turnId)) complete(params.threadId, params.turnId, 'interrupted'); };
    if (modes.has('deafinterrupt')) return;
    if (modes.has('lateinterrupt')) setTimeout(end, 1000); else end();
  },
  'model/list': (id) => reply(id, {
    data: [
      { id: 'gpt-5-codex', model: 'gpt-5-codex', displayName: 'GPT-5 Codex', hidden: false,
        supportedReasoningEfforts: [{ reasoningEffort: 'low' }, { reasoningEffort: 'ultra' }] },
      { id: 'gpt-5.1-codex', model: 'gpt-5.1-codex', displayName: 'GPT-5.1 Codex', hidden: false,
        supportedReasoningEfforts: [] },
      { id: 'secret-model', model: 'secret-model', displayName: 'Secret', hidden: true,
        supportedReasoningEfforts: [] },
    ],
  }),
};

const rl = readline.createInterface({ input: process.stdin });
process.stdin.on('data', (chunk) => {
  if (deafOn === null || !chunk.toString('latin1').includes(deafOn)) return;
  deafOn = null;
  process.stdin.pause();
  logTurn('deaf');
  if (deafened) deafened();
  whenReleased(() => process.stdin.resume());
});
rl.on('line', (line) => {
  seen.push(line);
  let msg;
  try { msg = JSON.parse(line); } catch (e) { return; }
  if (!msg.method && msg.id !== undefined) {
    const waiter = replied.get(msg.id);
    if (typeof waiter === 'function') waiter();
    replied.set(msg.id, true);
  }
  if (msg.method && msg.id !== undefined) {
    const h = handlers[msg.method];
    if (h) h(msg.id, msg.method, msg.params || {});
    else send({ id: msg.id, error: { code: -32601, message: `unknown method ${msg.method}` } });
  }
});
rl.on('close', () => {
  if (modes.has('stubborn') || inputClosedOnPurpose) setInterval(() => {}, 1000);
  else process.exit(0);
});
