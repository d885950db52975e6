// fake_phone.js: the phone's side of end-to-end encryption, done with WebCrypto as the web
// app does it (X25519, HKDF-SHA-256, AES-256-GCM), for tests. One command per call:
//   node fake_phone.js keygen                      -> {"privateKey": pkcs8 base64, "publicKey": base64url}
//   node fake_phone.js derive <priv> <agentPubB64url>  -> {"key": hex, "fingerprint": "xxxx-xxxx-xxxx"}
//   node fake_phone.js seal <keyHex> <text>        -> {"envelope":...,"nonce":...}
//   node fake_phone.js open <keyHex> <envelopeJSON> -> the plaintext
'use strict';
const { subtle } = require('crypto').webcrypto;

const SALT = new TextEncoder().encode('vantle-e2e');
const INFO = new TextEncoder().encode('aes-256-gcm-key');

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const hex = (buf) => Buffer.from(buf).toString('hex');

async function aesKey(keyHex, usages) {
  return subtle.importKey('raw', Buffer.from(keyHex, 'hex'), { name: 'AES-GCM' }, false, usages);
}

async function main() {
  const [cmd, a, b] = process.argv.slice(2);
  if (cmd === 'keygen') {
    const kp = await subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
    const priv = await subtle.exportKey('pkcs8', kp.privateKey);
    const pub = await subtle.exportKey('raw', kp.publicKey);
    return JSON.stringify({ privateKey: Buffer.from(priv).toString('base64'), publicKey: b64url(pub) });
  }
  if (cmd === 'derive') {
    const priv = await subtle.importKey('pkcs8', Buffer.from(a, 'base64'), { name: 'X25519' }, false, ['deriveBits']);
    const peer = await subtle.importKey('raw', Buffer.from(b, 'base64url'), { name: 'X25519' }, false, []);
    const shared = await subtle.deriveBits({ name: 'X25519', public: peer }, priv, 256);
    const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveBits']);
    const key = await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: SALT, info: INFO }, ikm, 256);
    const h = hex(await subtle.digest('SHA-256', shared));
    return JSON.stringify({ key: hex(key), fingerprint: `${h.slice(0, 4)}-${h.slice(4, 8)}-${h.slice(8, 12)}` });
  }
  if (cmd === 'seal') {
    const iv = require('crypto').webcrypto.getRandomValues(new Uint8Array(12));
    const ct = await subtle.encrypt({ name: 'AES-GCM', iv }, await aesKey(a, ['encrypt']), new TextEncoder().encode(b));
    return JSON.stringify({ envelope: Buffer.from(ct).toString('base64'), nonce: Buffer.from(iv).toString('base64') });
  }
  if (cmd === 'open') {
    const env = JSON.parse(b);
    const pt = await subtle.decrypt({ name: 'AES-GCM', iv: Buffer.from(env.nonce, 'base64') },
                                   await aesKey(a, ['decrypt']), Buffer.from(env.envelope, 'base64'));
    return Buffer.from(pt).toString();
  }
  throw new Error('unknown command ' + cmd);
}

main().then((out) => process.stdout.write(out), (e) => { process.stderr.write(String(e) + '\n'); process.exit(1); });
