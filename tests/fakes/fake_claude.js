#!/usr/bin/env node
// fake_claude.js: a stand-in for the Claude Code CLI for what the real one cannot be made
// to do. The mode comes from FAKE_CLAUDE_MODE:
//   ignore-interrupt  answers the first user line with an init and a text delta, then
//                     reads and ignores everything (interrupts included) until killed
//   missing-module    appends a line to FAKE_CLAUDE_LOG, prints a missing-module error on
//                     standard error and exits with FAKE_CLAUDE_EXIT (default 1)
//   signal            answers the first user line with an init and half a line, then
//                     kills itself with SIGKILL
//   record            like ignore-interrupt, but appends the first 200 bytes of every
//                     input line to FAKE_CLAUDE_LOG and ends its turn when interrupted
//   converse          like record, but every input line goes to FAKE_CLAUDE_LOG whole, and
//                     after the first user line it sends the control requests of
//                     FAKE_CLAUDE_ASK (a JSON list of {request_id, request}); the word
//                     "await" in that list holds the requests after it back until the next
//                     control_response comes
// FAKE_CLAUDE_CLOSE_INPUT=1: standard input is closed once the first user line came (and
// the first requests went out), as a CLI that reads nothing more; its output stays open.
// FAKE_CLAUDE_STDERR_PAD bytes of filler go to standard error before a missing-module
// message.
// FAKE_CLAUDE_DEAF=1: SIGINT, SIGTERM and SIGHUP are ignored, so only SIGKILL ends it.
// FAKE_CLAUDE_HOLD=1: a process of its own session, which escaped the CLI's tree and its
// turn's marker, keeps its standard output open until the program that started the CLI has
// exited, so that output never ends, even after the CLI itself was killed;
// FAKE_CLAUDE_HOLD=stderr: the same with its standard error.
// FAKE_CLAUDE_CLOSE_OUTPUT=1: standard output is closed once the first user line was
// answered, while the CLI runs on.
// FAKE_CLAUDE_STARTED names a file that gets "started <pid>" when a turn's user line came
// (in converse mode once the first requests went out).
'use strict';
const fs = require('fs');

if (process.argv[2] === '--hold-until-gone') {
  // The holder: it has the CLI's output and waits for the CLI's starter to end.
  const starter = Number(process.argv[3]);
  setInterval(() => {
    try { process.kill(starter, 0); } catch (e) { process.exit(0); }
  }, 100);
  return;
}
if (process.env.FAKE_CLAUDE_DEAF === '1') {
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => {});
}
if (process.argv[2] === '--hold-spawn') {
  // Between the CLI and the holder, and gone before the CLI goes on: the holder is then no
  // process below the CLI, and without the turn's marker nothing finds it as the turn's.
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => k !== 'VANTLE_TURN'));
  const held = process.env.FAKE_CLAUDE_HOLD === 'stderr' ? ['ignore', 'ignore', 2] : ['ignore', 1, 'ignore'];
  require('child_process').spawn(process.execPath, [__filename, '--hold-until-gone', process.argv[3]],
    { detached: true, env, stdio: held }).unref();
  process.exit(0);
}
if (process.env.FAKE_CLAUDE_HOLD === '1' || process.env.FAKE_CLAUDE_HOLD === 'stderr') {
  require('child_process').spawnSync(process.execPath, [__filename, '--hold-spawn', String(process.ppid)],
    { stdio: ['ignore', 1, 2] });
}

const mode = process.env.FAKE_CLAUDE_MODE || '';
const sid = 'fake-session';
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

if (mode === 'missing-module') {
  if (process.env.FAKE_CLAUDE_LOG) fs.appendFileSync(process.env.FAKE_CLAUDE_LOG, 'attempt\n');
  const pad = Number(process.env.FAKE_CLAUDE_STDERR_PAD || 0);
  // Written synchronously: an exit right after an asynchronous write could drop its end.
  fs.writeSync(2, (pad > 0 ? 'x'.repeat(pad) + '\n' : '') +
    "Error: Cannot find module '/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js'\n");
  process.exit(Number(process.env.FAKE_CLAUDE_EXIT || 1));
}

let started = false;
let pending = '';
const asks = mode === 'converse' ? JSON.parse(process.env.FAKE_CLAUDE_ASK || '[]') : [];
// sendAsks: the requests up to the next "await".
const sendAsks = () => {
  while (asks.length > 0) {
    const next = asks.shift();
    if (next === 'await') return;
    out({ type: 'control_request', ...next });
  }
};
const noteStarted = () => {
  if (process.env.FAKE_CLAUDE_STARTED) fs.appendFileSync(process.env.FAKE_CLAUDE_STARTED, `started ${process.pid}\n`);
};
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (mode === 'record' || mode === 'converse') {
      fs.appendFileSync(process.env.FAKE_CLAUDE_LOG, (mode === 'record' ? line.slice(0, 200) : line) + '\n');
      if (started && line.includes('"type":"control_response"')) sendAsks();
      if (line.includes('"subtype":"interrupt"')) {
        out({ type: 'result', subtype: 'error_during_execution', is_error: true, num_turns: 1, session_id: sid });
        process.exit(0);
      }
    }
    if (!started && line.includes('"type":"user"')) {
      started = true;
      if (mode !== 'converse') noteStarted();
      out({ type: 'system', subtype: 'init', session_id: sid });
      out({
        type: 'stream_event', session_id: sid, parent_tool_use_id: null,
        event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'partial' } },
      });
      if (process.env.FAKE_CLAUDE_CLOSE_OUTPUT === '1') {
        // Node keeps its standard streams' descriptors open: close it itself, once written.
        process.stdout.write('', () => fs.closeSync(1));
      }
      if (mode === 'signal') {
        process.stdout.write('{"type":"assistant","message":', () => process.kill(process.pid, 'SIGKILL'));
      }
      if (mode === 'converse') {
        sendAsks();
        if (process.env.FAKE_CLAUDE_CLOSE_INPUT === '1') {
          // Node keeps its standard streams' descriptors open: close it itself.
          process.stdin.destroy();
          fs.closeSync(0);
          pending = '';
        }
        noteStarted();
        if (process.env.FAKE_CLAUDE_CLOSE_INPUT === '1') return;
      }
    }
  }
});
// ignore-interrupt: stay alive whatever comes, even after standard input ends.
setInterval(() => {}, 1000);
