// ws_echo_server.js: a WebSocket peer for the network tests, built on the npm `ws` server.
//
// Usage: node ws_echo_server.js <node_modules folder> [cert.pem key.pem]
// Listens on 127.0.0.1 on a free port (TLS when a certificate is given), prints the port on
// standard output, and serves every connection:
//   "info"             -> JSON {extensions, headers}: the negotiated extensions and the
//                         handshake's request headers
//   "bytes"            -> the number of bytes read from this connection so far
//   "close CODE WORDS" -> closes with that code and reason
//   "ping-me"          -> sends a ping; answers "got pong" when the pong arrives
//   "send N"           -> sends a text message of N bytes
//   "burst N SIZE"     -> sends N text messages of SIZE bytes at once
//   anything else      -> echoed back as it came (text or binary)
'use strict';
const fs = require('fs');
const path = require('path');
const https = require('https');
const { WebSocketServer } = require(path.join(process.argv[2], 'ws'));

const deflate = { threshold: 0 };
let wss;
if (process.argv[3]) {
  const server = https.createServer({
    cert: fs.readFileSync(process.argv[3]),
    key: fs.readFileSync(process.argv[4]),
  });
  wss = new WebSocketServer({ server, perMessageDeflate: deflate });
  server.listen(0, '127.0.0.1', () => console.log(server.address().port));
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: deflate });
  wss.on('listening', () => console.log(wss.address().port));
}

wss.on('connection', (ws, req) => {
  ws.on('pong', () => ws.send('got pong'));
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? '' : data.toString();
    if (text === 'info') {
      ws.send(JSON.stringify({ extensions: req.headers['sec-websocket-extensions'] || '',
                               negotiated: Object.keys(ws._extensions || {}),
                               headers: req.headers }));
    } else if (text === 'bytes') {
      ws.send(String(req.socket.bytesRead));
    } else if (text.startsWith('close ')) {
      const [, code, ...reason] = text.split(' ');
      ws.close(Number(code), reason.join(' '));
    } else if (text === 'ping-me') {
      ws.ping('x');
    } else if (text.startsWith('burst ')) {
      const [, n, size] = text.split(' ');
      for (let i = 0; i < Number(n); i++) ws.send('x'.repeat(Number(size)));
    } else if (text.startsWith('send ')) {
      ws.send('x'.repeat(Number(text.slice(5))));
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});
