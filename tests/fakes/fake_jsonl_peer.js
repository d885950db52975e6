#!/usr/bin/env node
// fake_jsonl_peer.js: a JSON-lines child that misbehaves on purpose, for the tests of the
// clients that talk to long-lived CLIs (any arguments are ignored). FAKE_PEER_MODE picks:
//   never-read   reads nothing and writes nothing until it is ended
//   late-flood   answers every call ({"id": N, "result": {"n": N}}) at once, except a call
//                of the method "first": that one it announces with the notification
//                "got-first", answers only after FAKE_PEER_DELAY ms (default 1000) without
//                reading meanwhile, and follows with FAKE_PEER_FLOOD bytes (default 1 MiB)
//                of notifications "flood" before it reads on; a client that cannot read
//                while it writes gets stuck with it
//   no-newline   writes bytes without a line feed, without end
// On Linux a write to a pipe blocks node's whole loop, so nothing is read meanwhile.
'use strict';

const fs = require('fs');
const mode = process.env.FAKE_PEER_MODE || '';

function writeAll(text) {
  const buf = Buffer.from(text);
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(1, buf, off, buf.length - off);
    } catch (e) {
      if (e.code === 'EPIPE') process.exit(0);  // the client has gone
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

if (mode === 'never-read') {
  setInterval(() => {}, 1 << 30);
} else if (mode === 'no-newline') {
  const chunk = 'x'.repeat(1 << 16);
  for (;;) writeAll(chunk);
} else if (mode === 'late-flood') {
  const flood = Number(process.env.FAKE_PEER_FLOOD || 1 << 20);
  const delay = Number(process.env.FAKE_PEER_DELAY || 1000);
  let rest = '';
  process.stdin.on('data', (data) => {
    rest += data.toString('utf8');
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      const line = rest.slice(0, nl);
      rest = rest.slice(nl + 1);
      let msg;
      try {
        msg = JSON.parse(line);
      } catch (e) {
        continue;
      }
      if (msg.id === undefined || !msg.method) continue;
      const first = msg.method === 'first';
      if (first) {
        writeAll(JSON.stringify({method: 'got-first', params: {}}) + '\n');
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, delay);
      }
      writeAll(JSON.stringify({id: msg.id, result: {n: msg.id}}) + '\n');
      if (!first) continue;
      const note = JSON.stringify({method: 'flood', params: {pad: 'p'.repeat(4000)}}) + '\n';
      for (let sent = 0; sent < flood; sent += note.length) writeAll(note);
    }
  });
} else {
  process.stderr.write(`fake_jsonl_peer: unknown mode "${mode}"\n`);
  process.exit(2);
}
