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
// Peers that announce themselves with the notification "ready", read every request line
// and then:
//   silent       never answer
//   flood        answer nothing, but send notifications "tick" without end
//   exit         exit at once, without answering
//   garbage      write a line that is not JSON, a blank line and a reply whose id is text,
//                then answer ({"id": N, "result": {"n": N}})
//   late         answer only after FAKE_PEER_DELAY ms (default 1000), except a request of
//                the method "fast", answered at once
//   echo         answer with the request's params as the result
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

// onRequests: calls `handle` with each request (a line with an id and a method) read.
function onRequests(handle) {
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
      if (msg.id !== undefined && msg.method) handle(msg);
    }
  });
}

if (mode === 'never-read') {
  setInterval(() => {}, 1 << 30);
} else if (mode === 'no-newline') {
  const chunk = 'x'.repeat(1 << 16);
  for (;;) writeAll(chunk);
} else if (mode === 'late-flood') {
  const flood = Number(process.env.FAKE_PEER_FLOOD || 1 << 20);
  const delay = Number(process.env.FAKE_PEER_DELAY || 1000);
  onRequests((msg) => {
    const first = msg.method === 'first';
    if (first) {
      writeAll(JSON.stringify({method: 'got-first', params: {}}) + '\n');
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, delay);
    }
    writeAll(JSON.stringify({id: msg.id, result: {n: msg.id}}) + '\n');
    if (!first) return;
    const note = JSON.stringify({method: 'flood', params: {pad: 'p'.repeat(4000)}}) + '\n';
    for (let sent = 0; sent < flood; sent += note.length) writeAll(note);
  });
} else if (['silent', 'flood', 'exit', 'garbage', 'late', 'echo'].includes(mode)) {
  const delay = Number(process.env.FAKE_PEER_DELAY || 1000);
  writeAll(JSON.stringify({method: 'ready', params: {}}) + '\n');
  let flooding = false;
  onRequests((msg) => {
    const answer = (result) => writeAll(JSON.stringify({id: msg.id, result}) + '\n');
    if (mode === 'exit') process.exit(3);
    if (mode === 'flood' && !flooding) {
      flooding = true;
      const tick = () => {
        for (let i = 0; i < 64; i++) writeAll(JSON.stringify({method: 'tick', params: {i}}) + '\n');
        setImmediate(tick);
      };
      tick();
    }
    if (mode === 'garbage') {
      writeAll('this is not json\n\n' + JSON.stringify({id: String(msg.id), result: {n: -1}}) + '\n');
      answer({n: msg.id});
    }
    if (mode === 'echo') answer(msg.params);
    if (mode === 'late') {
      if (msg.method === 'fast') {
        answer({n: msg.id});
      } else {
        setTimeout(() => answer({n: msg.id}), delay);
      }
    }
  });
  process.stdin.on('end', () => { if (mode !== 'flood') process.exit(0); });
} else {
  process.stderr.write(`fake_jsonl_peer: unknown mode "${mode}"\n`);
  process.exit(2);
}
