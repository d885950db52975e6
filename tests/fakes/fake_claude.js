#!/usr/bin/env node
// fake_claude.js: a stand-in for the Claude Code CLI for what the real one cannot be made
// to do. The mode comes from FAKE_CLAUDE_MODE:
//   ignore-interrupt  answers the first user line with an init and a text delta, then
//                     reads and ignores everything (interrupts included) until killed
//   missing-module    appends a line to FAKE_CLAUDE_LOG, prints a missing-module error on
//                     standard error and exits with FAKE_CLAUDE_EXIT (default 1)
//   signal            answers the first user line with an init and half a line, then
//                     kills itself with SIGKILL
'use strict';
const fs = require('fs');

const mode = process.env.FAKE_CLAUDE_MODE || '';
const sid = 'fake-session';
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

if (mode === 'missing-module') {
  if (process.env.FAKE_CLAUDE_LOG) fs.appendFileSync(process.env.FAKE_CLAUDE_LOG, 'attempt\n');
  process.stderr.write(
    "Error: Cannot find module '/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js'\n");
  process.exit(Number(process.env.FAKE_CLAUDE_EXIT || 1));
}

let started = false;
let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, nl);
    pending = pending.slice(nl + 1);
    if (!started && line.includes('"type":"user"')) {
      started = true;
      out({ type: 'system', subtype: 'init', session_id: sid });
      out({
        type: 'stream_event', session_id: sid, parent_tool_use_id: null,
        event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'partial' } },
      });
      if (mode === 'signal') {
        process.stdout.write('{"type":"assistant","message":', () => process.kill(process.pid, 'SIGKILL'));
      }
    }
  }
});
// ignore-interrupt: stay alive whatever comes, even after standard input ends.
setInterval(() => {}, 1000);
