// fake_gateway.js: a stand-in for the gateway service's tunnel endpoint, for tests and
// benchmarks. Built on the npm `ws` server.
//
// Usage: node fake_gateway.js <node_modules folder> '<config JSON>'
//   config: {"token": "...", "listen": [{"host": "127.0.0.2", "port": 0,
//            "cert": "gw.pem", "key": "gw.key"}, ...]}   (cert/key: TLS on that listener)
// Prints {"event":"listening","addrs":["127.0.0.2:PORT", ...]} and then one JSON event per
// line on standard output; reads one JSON command per line on standard input.
//
// A connection is upgraded only with "Authorization: Bearer <token>" (else 401). It then
// gets the welcome (or nothing, or a close) as the current settings say. Events:
//   upgrade {conn, listener, headers, sni}   rejected {listener}   ping {conn}
//   text {conn, data, at}               binary {conn, type, id, len, credit}
//       (at: arrival, milliseconds since the epoch with a fraction)
//   closed {conn, code}                 ack {seq}            stats {conn, ...}
//   rest {listener, method, path, headers, body, status, sni}   (a REST call to /api/...)
//   build {id, headers, size, ttl}   (a build stored by PUT /api/builds; its body is not echoed)
// Commands (conn defaults to the newest connection; "seq" asks for an ack once done):
//   set {welcome (an object, or a string sent as it is), onConnect: "welcome"|"silent"|"close", closeCode, closeReason,
//        autoCredit, quiet, keepPayload, restStatus, compress}
//       autoCredit: true answers each data frame with a window frame for its bytes; a number
//       grants credit once that many bytes have arrived since the last grant (fewer messages)
//       compress: false sends the fake's own messages (welcome, requests, credit) uncompressed
//       while permessage-deflate stays agreed (true by default: every message deflated)
//       keepPayload: binary events also carry the payload in base64 ("payload")
//       restStatus: {"<path>": answer}, answer a status (200 when the path is not named),
//       "hang" (never answers), "drop" (closes the connection), an object {status, body}
//       (body: an object sent as JSON, or a string sent as it is; contentType: its type,
//       "application/json" by default), or a list of those used one per call, the last one
//       repeating
//       builds: the build API (PUT, GET /api/builds, DELETE /api/builds/<id>) and the
//       blob routes (GET /b/<id>/meta, and /b/<id>/blob for tests) answer from a store
//       of their own unless restStatus names the path (the answer "store" goes to it)
//       stallUploads: a PUT stops being read after its first piece (event upload-stalled)
//       until the command resumeUploads
//       browserLogin: {token, slug}: GET /auth/login?redirect=URL answers 302 to URL with
//       token and slug added to its query (the gateway's side of the browser login)
//   text {data}  request {frame}  data {id, size, count} (or {id, text})  end {id}  window {id, credit}
//   load {frame, count, concurrency}: sends `count` copies of the request frame (ids
//        "load-<n>") keeping `concurrency` in flight, and emits
//        load {count, seconds, rps, p50Ms, p99Ms}, timed from each send to its last frame
//        (a whole reply, a done frame or a binary end frame)
//   pings {count}: sends `count` pings one after the other and emits
//        pings {count, p50Ms, p99Ms}, timed from each ping to its pong: the WebSocket's own
//        round trip on loopback, with no request handled
//   binary {hex}  stall  close {code, reason}  drop  stats  resumeUploads
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require(path.join(process.argv[2], 'ws'));

const config = JSON.parse(process.argv[3] || '{}');
const settings = {
  welcome: { slug: 'acct', agentId: 'gw-agent-1', ip: '203.0.113.7', caps: 'cancel,binary', peers: [] },
  onConnect: 'welcome',
  closeCode: 4401,
  closeReason: 'revoked',
  autoCredit: false,
  quiet: false,
  restStatus: {},
  keepPayload: false,
  browserLogin: null,
  stallUploads: false,
  compress: true,
};
const stalled = [];  // uploads held after their first piece while stallUploads is on
const conns = new Map();
let nextConn = 0;

const { performance } = require('perf_hooks');
const nowMs = () => performance.timeOrigin + performance.now();
const loads = new Map();  // request ID -> its reply handler while a load runs

function emit(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }

// send: every message of the fake goes out through here, compressed as the settings say.
function send(ws, data, done) { ws.send(data, { compress: settings.compress }, done); }

// quantiles: p50 and p99 of a list of milliseconds.
function quantiles(lat) {
  lat.sort((a, b) => a - b);
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  return { p50Ms: q(0.5), p99Ms: q(0.99) };
}

function frame(type, id, payload) {
  const idBuf = Buffer.from(id);
  const head = Buffer.from([1, type, 0, 0, idBuf.length]);
  return Buffer.concat([head, idBuf, payload || Buffer.alloc(0)]);
}

function windowFrame(id, credit) {
  const p = Buffer.alloc(4);
  p.writeUInt32BE(credit >>> 0);
  return frame(3, id, p);
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: { threshold: 0 }, maxPayload: 256 << 20 });

function onConnection(ws, req, listener) {
  const id = ++nextConn;
  const stats = { conn: id, dataFrames: 0, dataBytes: 0, ends: 0, windows: 0 };
  const owed = new Map();  // request ID -> bytes received and not yet credited (numeric autoCredit)
  conns.set(id, { ws, stats });
  emit({ event: 'upgrade', conn: id, listener, headers: req.headers, sni: req.socket.servername || '' });
  ws.on('ping', () => emit({ event: 'ping', conn: id }));
  ws.on('close', (code) => { emit({ event: 'closed', conn: id, code }); });
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString();
      if (loads.size > 0 && text.startsWith('{"id":"load-')) {
        const f = JSON.parse(text);
        const h = loads.get(f.id);
        if (h && ((f.status && !f.streaming) || f.done)) h();
        return;
      }
      return emit({ event: 'text', conn: id, data: text, at: nowMs() });
    }
    const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
    if (buf.length < 5) return emit({ event: 'binary', conn: id, bad: true, len: buf.length });
    const type = buf[1];
    const idLen = buf[4];
    const rid = buf.subarray(5, 5 + idLen).toString();
    const payload = buf.subarray(5 + idLen);
    if (type === 1) {
      stats.dataFrames++;
      stats.dataBytes += payload.length;
      if (settings.autoCredit === true) send(ws, windowFrame(rid, payload.length));
      else if (settings.autoCredit) {
        const n = (owed.get(rid) || 0) + payload.length;
        if (n >= settings.autoCredit) {
          owed.delete(rid);
          send(ws, windowFrame(rid, n));
        } else owed.set(rid, n);
      }
      if (settings.quiet) return;
    } else if (type === 2) {
      stats.ends++;
      owed.delete(rid);
      const h = loads.get(rid);
      if (h) return h();
    } else if (type === 3) {
      stats.windows++;
    }
    const ev = { event: 'binary', conn: id, type, id: rid, len: payload.length };
    if (type === 3 && payload.length === 4) ev.credit = payload.readUInt32BE(0);
    if (settings.keepPayload) ev.payload = payload.toString('base64');
    emit(ev);
  });
  if (settings.onConnect === 'welcome') {
    const w = settings.welcome;
    send(ws, typeof w === 'string' ? w : JSON.stringify(w));
  } else if (settings.onConnect === 'close') {
    ws.close(settings.closeCode, settings.closeReason);
  }
}

// restAnswer: the scripted answer for the next call to `p`.
function restAnswer(p) {
  const a = settings.restStatus[p];
  if (a === undefined) return 200;
  if (!Array.isArray(a)) return a;
  return a.length > 1 ? a.shift() : a[0];
}

// The build API: encrypted builds kept in memory, the way the gateway keeps them.
const builds = new Map();
const crypto = require('crypto');

function buildsAnswer(req, url, body, listener) {
  const send = (status, obj, headers) => {
    emit({ event: 'rest', listener, method: req.method, path: req.url, headers: req.headers,
           body: req.method === 'PUT' ? '' : body.toString(), status, sni: req.socket.servername || '' });
    return { status, body: obj, headers };
  };
  const live = (b) => b && Date.parse(b.expiresAt) > Date.now();
  const blobRoute = url.pathname.match(/^\/b\/([^/]+)\/(meta|blob)$/);
  if (blobRoute) {
    const b = builds.get(blobRoute[1]);
    if (!live(b)) return send(404, { error: 'expired' }, { 'Access-Control-Allow-Origin': '*' });
    return send(200, blobRoute[2] === 'meta' ? Buffer.from(b.meta, 'base64') : b.blob, {
      'Content-Type': 'application/octet-stream', 'Cache-Control': 'no-store', 'X-Vantle-Expires': b.expiresAt,
      'Access-Control-Allow-Origin': '*', 'Access-Control-Expose-Headers': 'X-Vantle-Expires' });
  }
  if (req.headers.authorization !== 'Bearer ' + config.token) return send(401, { error: 'unauthorized' });
  if (url.pathname === '/api/builds' && req.method === 'PUT') {
    const ttl = parseInt(req.headers['x-vantle-build-ttl'] || '0', 10);
    const now = new Date();
    const b = { id: crypto.randomBytes(16).toString('base64url'), size: body.length,
                agentId: req.headers['x-agent-id'] || '', createdAt: now.toISOString(),
                expiresAt: new Date(now.getTime() + Math.min(ttl, 86400) * 1000).toISOString(),
                meta: req.headers['x-vantle-build-meta'] || '', blob: body };
    builds.set(b.id, b);
    emit({ event: 'build', id: b.id, headers: req.headers, size: b.size, ttl });
    return send(201, { id: b.id, expiresAt: b.expiresAt, size: b.size });
  }
  if (url.pathname === '/api/builds' && req.method === 'GET') {
    const list = [...builds.values()].filter(live).map(({ id, size, agentId, createdAt, expiresAt }) =>
      ({ id, size, agentId, createdAt, expiresAt }));
    return send(200, { builds: list });
  }
  const one = url.pathname.match(/^\/api\/builds\/([^/]+)$/);
  if (one && req.method === 'DELETE') {
    const id = decodeURIComponent(one[1]);
    if (!live(builds.get(id))) return send(404, { error: 'not found' });
    builds.delete(id);
    return send(200, { ok: true });
  }
  return send(404, { error: 'no such route' });
}

function isBuildsPath(pathname) { return pathname.startsWith('/api/builds') || pathname.startsWith('/b/'); }

function onRest(req, res, listener) {
  const parts = [];
  req.on('data', (d) => {
    parts.push(d);
    if (settings.stallUploads && req.method === 'PUT' && parts.length === 1) {
      req.pause();
      stalled.push(req);
      emit({ event: 'upload-stalled', path: req.url });
    }
  });
  req.on('end', () => {
    const url = new URL(req.url, 'http://fake');
    if (url.pathname === '/auth/login' && settings.browserLogin) {
      const to = new URL(url.searchParams.get('redirect'));
      to.searchParams.set('token', settings.browserLogin.token);
      to.searchParams.set('slug', settings.browserLogin.slug);
      emit({ event: 'rest', listener, method: req.method, path: req.url, headers: req.headers,
             body: '', status: 302 });
      res.writeHead(302, { Location: to.toString() });
      return res.end();
    }
    const body = Buffer.concat(parts);
    const scripted = settings.restStatus[req.url] !== undefined ? restAnswer(req.url) : undefined;
    const reply = isBuildsPath(url.pathname) && (scripted === undefined || scripted === 'store')
      ? buildsAnswer(req, url, body, listener) : null;
    const answer = reply ? reply.status : scripted === undefined ? 200 : scripted;
    if (!reply) {
      emit({ event: 'rest', listener, method: req.method, path: req.url, headers: req.headers,
             body: req.method === 'PUT' ? '' : body.toString(), status: answer, sni: req.socket.servername || '' });
    }
    if (answer === 'hang') return;
    if (answer === 'drop') return req.socket.destroy();
    const r = reply || (typeof answer === 'object' ? answer : { status: answer, body: {} });
    res.writeHead(r.status, Object.assign({ 'Content-Type': r.contentType || 'application/json' }, r.headers || {}));
    res.end(Buffer.isBuffer(r.body) ? r.body : typeof r.body === 'string' ? r.body : JSON.stringify(r.body || {}));
  });
}

function listen(listener, index) {
  return new Promise((resolve) => {
    const server = listener.cert
      ? https.createServer({ cert: fs.readFileSync(listener.cert), key: fs.readFileSync(listener.key) })
      : http.createServer();
    server.on('request', (req, res) => onRest(req, res, index));
    server.on('upgrade', (req, socket, head) => {
      if (req.headers.authorization !== 'Bearer ' + config.token) {
        emit({ event: 'rejected', listener: index });
        socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, req, index));
    });
    server.listen(listener.port || 0, listener.host || '127.0.0.1', () =>
      resolve(`${listener.host || '127.0.0.1'}:${server.address().port}`));
  });
}

function target(cmd) {
  const id = cmd.conn || nextConn;
  const c = conns.get(id);
  return c ? c.ws : null;
}

function run(cmd, done) {
  const ws = target(cmd);
  switch (cmd.cmd) {
    case 'set':
      for (const k of Object.keys(settings)) if (k in cmd) settings[k] = cmd[k];
      return done();
    case 'text': return send(ws, cmd.data, done);
    case 'request': return send(ws, JSON.stringify(cmd.frame), done);
    case 'binary': return send(ws, Buffer.from(cmd.hex, 'hex'), done);
    case 'data': {
      const payload = cmd.text !== undefined ? Buffer.from(cmd.text) : Buffer.alloc(cmd.size, 0x61);
      let left = cmd.count || 1;
      const next = () => (left-- > 0 ? send(ws, frame(1, cmd.id, payload), next) : done());
      return next();
    }
    case 'end': return send(ws, frame(2, cmd.id), done);
    case 'window': return send(ws, windowFrame(cmd.id, cmd.credit), done);
    case 'stall': ws._socket.pause(); return done();
    case 'resumeUploads': settings.stallUploads = false; stalled.splice(0).forEach((r) => r.resume()); return done();
    case 'load': {
      const lat = [];
      let sent = 0, finished = 0;
      const start = nowMs();
      const next = () => {
        if (sent >= cmd.count) return;
        const rid = 'load-' + sent++;
        const t0 = nowMs();
        loads.set(rid, () => {
          loads.delete(rid);
          lat.push(nowMs() - t0);
          if (++finished === cmd.count) {
            const secs = (nowMs() - start) / 1000;
            emit(Object.assign({ event: 'load', count: cmd.count, seconds: secs, rps: cmd.count / secs }, quantiles(lat)));
            return done();
          }
          next();
        });
        send(ws, JSON.stringify(Object.assign({}, cmd.frame, { id: rid })));
      };
      for (let i = 0; i < (cmd.concurrency || 1); i++) next();
      return undefined;
    }
    case 'pings': {
      const lat = [];
      let t0 = 0;
      const onPong = () => {
        lat.push(nowMs() - t0);
        if (lat.length < cmd.count) return next();
        ws.off('pong', onPong);
        emit(Object.assign({ event: 'pings', count: cmd.count }, quantiles(lat)));
        return done();
      };
      const next = () => { t0 = nowMs(); ws.ping(); };
      ws.on('pong', onPong);
      return next();
    }
    case 'close': ws.close(cmd.code, cmd.reason || ''); return done();
    case 'drop': ws.terminate(); return done();
    case 'stats': {
      const c = conns.get(cmd.conn || nextConn);
      emit(Object.assign({ event: 'stats' }, c ? c.stats : {}));
      return done();
    }
    default: emit({ event: 'error', message: 'unknown command ' + cmd.cmd }); return done();
  }
}

(async () => {
  const addrs = [];
  const listeners = config.listen || [{ host: '127.0.0.1', port: 0 }];
  for (let i = 0; i < listeners.length; i++) addrs.push(await listen(listeners[i], i));
  emit({ event: 'listening', addrs });
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    const cmd = JSON.parse(line);
    try {
      run(cmd, () => { if (cmd.seq !== undefined) emit({ event: 'ack', seq: cmd.seq }); });
    } catch (e) {
      emit({ event: 'error', message: String(e), seq: cmd.seq });
    }
  });
  rl.on('close', () => process.exit(0));
})();
