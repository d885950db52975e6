// fake_phone.js: the phone's side of end-to-end encryption for tests, done by the web app's
// own module (my/src/data/e2e.js) with Node's WebCrypto. One command per call:
//   node fake_phone.js keygen                      -> {"privateKey": pkcs8 base64, "publicKey": base64url}
//   node fake_phone.js derive <priv> <agentPubB64url>  -> {"key": hex, "fingerprint": "xxxx-xxxx-xxxx"}
//   node fake_phone.js seal <keyHex> <text>        -> {"envelope":...,"nonce":...}
//   node fake_phone.js open <keyHex> <envelopeJSON> -> the plaintext
'use strict';
const path = require('path');
const { pathToFileURL } = require('url');
const { subtle } = require('crypto').webcrypto;

const b64url = (buf) => Buffer.from(buf).toString('base64url');

async function main() {
  const { E2E, agree } = await import(pathToFileURL(path.join(__dirname, '../../my/src/data/e2e.js')).href);
  const [cmd, a, b] = process.argv.slice(2);
  const keyed = async () => {
    const e2e = new E2E({ subtle });
    await e2e.useKey(Buffer.from(a, 'hex'));
    return e2e;
  };
  if (cmd === 'keygen') {
    const kp = await subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
    const priv = await subtle.exportKey('pkcs8', kp.privateKey);
    const pub = await subtle.exportKey('raw', kp.publicKey);
    return JSON.stringify({ privateKey: Buffer.from(priv).toString('base64'), publicKey: b64url(pub) });
  }
  if (cmd === 'derive') {
    const priv = await subtle.importKey('pkcs8', Buffer.from(a, 'base64'), { name: 'X25519' }, false, ['deriveBits']);
    const { key, fingerprint } = await agree(subtle, priv, b);
    return JSON.stringify({ key: Buffer.from(key).toString('hex'), fingerprint });
  }
  if (cmd === 'seal') return JSON.stringify(await (await keyed()).seal(b));
  if (cmd === 'open') return (await keyed()).open(JSON.parse(b));
  throw new Error('unknown command ' + cmd);
}

main().then((out) => process.stdout.write(out), (e) => { process.stderr.write(String(e) + '\n'); process.exit(1); });
