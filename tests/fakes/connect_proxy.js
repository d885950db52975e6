// connect_proxy.js: a small HTTP proxy on loopback for tests: CONNECT tunnels and plain
// requests in absolute form, as a corporate proxy serves them.
//
// Usage: node connect_proxy.js <log file> '<hosts JSON>' [user:password]
//   hosts: {"gw.example.test": "127.0.0.3", ...}: where a name is connected to (the proxy
//   resolves names, so the client never has to); other names are connected to as they are.
//   user:password: every request must carry it as Basic Proxy-Authorization, else 407.
// Prints the port it listens on as its first line, then appends one JSON line per request
// to the log file: {"method", "target", "auth"}.
'use strict';
const fs = require('fs');
const http = require('http');
const net = require('net');

const logPath = process.argv[2];
const hosts = JSON.parse(process.argv[3] || '{}');
const want = process.argv[4] ? `Basic ${Buffer.from(process.argv[4]).toString('base64')}` : '';

function record(req) {
  fs.appendFileSync(logPath, JSON.stringify({ method: req.method, target: req.url, auth: req.headers['proxy-authorization'] || '' }) + '\n');
}

function allowed(req) {
  return !want || req.headers['proxy-authorization'] === want;
}

function splitTarget(target) {
  const m = /^\[?([^\]]*?)\]?:(\d+)$/.exec(target);
  return m ? { host: hosts[m[1]] || m[1], port: Number(m[2]) } : null;
}

const server = http.createServer((req, res) => {
  record(req);
  if (!allowed(req)) {
    res.writeHead(407, { 'Proxy-Authenticate': 'Basic realm="test"' });
    return res.end();
  }
  let url;
  try { url = new URL(req.url); } catch { res.writeHead(400); return res.end('not an absolute URL'); }
  const headers = { ...req.headers };
  delete headers['proxy-authorization'];
  const up = http.request({
    host: hosts[url.hostname] || url.hostname, port: url.port || 80, method: req.method,
    path: url.pathname + url.search, headers,
  }, (r) => { res.writeHead(r.statusCode, r.headers); r.pipe(res); });
  up.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(up);
});

server.on('connect', (req, socket, head) => {
  record(req);
  if (!allowed(req)) {
    socket.end('HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const t = splitTarget(req.url);
  if (!t) return socket.end('HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n');
  const up = net.connect(t.port, t.host, () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  up.on('error', () => socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n'));
  socket.on('error', () => up.destroy());
});

server.listen(0, '127.0.0.1', () => process.stdout.write(`${server.address().port}\n`));
