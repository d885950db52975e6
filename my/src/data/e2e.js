// The phone's side of end-to-end encryption over the gateway. The pairing link's fragment
// holds the agent's X25519 public key; the page makes its own key pair, derives the
// AES-256-GCM key with HKDF-SHA-256 over the shared secret, shows the fingerprint (both
// ends compute it, so the user can compare) and hands its public key to the agent in the
// handshake. From then on bodies travel as {"envelope", "nonce"}. WebCrypto only; nothing
// of the interface is imported here.
//
//   const e2e = new E2E();
//   const { publicKey, fingerprint } = await e2e.derive(pairingKeyFrom(location.hash));
//   ... handshake replies {"status": "ok"} ... e2e.enable();
//   const env = await e2e.seal('{"text":"hi"}');   // {envelope, nonce}
//   const text = await e2e.open(env);
//
// E2E_SALT and E2E_INFO must equal the agent's (e2e.test.js compares them with the agent's
// source, and the gateway tests pair the agent with this module).
export const E2E_SALT = 'vantle-e2e';
export const E2E_INFO = 'aes-256-gcm-key';
export const E2E_MARKER = 'X-Vantle-E2E';
export const HANDSHAKE_PATH = '/v2/e2e/handshake';

const NONCE_BYTES = 12;
const enc = new TextEncoder();
const dec = new TextDecoder();

// pairingKeyFrom: the agent's key from a location hash ("#" and 43 URL-safe base64
// characters), or '' when the hash holds none.
export function pairingKeyFrom(hash) {
  const s = String(hash || '').replace(/^#/, '');
  return /^[A-Za-z0-9_-]{43}$/.test(s) ? s : '';
}

export function toBase64(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

export function fromBase64(text) {
  const s = atob(text);
  const b = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
  return b;
}

export const toBase64URL = (bytes) => toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
export const fromBase64URL = (text) => fromBase64(text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4));

const hex = (bytes) => Array.from(new Uint8Array(bytes), (x) => x.toString(16).padStart(2, '0')).join('');

// fingerprintOf: the first six bytes of SHA-256 of the shared secret as "xxxx-xxxx-xxxx".
export function fingerprintOf(sharedHash) {
  const h = hex(sharedHash);
  return `${h.slice(0, 4)}-${h.slice(4, 8)}-${h.slice(8, 12)}`;
}

// agree: the AES-256-GCM key bytes and the fingerprint of our private key with the agent's
// public key (URL-safe base64), exactly as the agent derives them.
export async function agree(subtle, privateKey, agentKey) {
  const raw = fromBase64URL(agentKey);
  if (raw.length !== 32) throw new Error('agent key is not 32 bytes');
  const peer = await subtle.importKey('raw', raw, { name: 'X25519' }, false, []);
  const shared = await subtle.deriveBits({ name: 'X25519', public: peer }, privateKey, 256);
  const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveBits']);
  const key = new Uint8Array(await subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: enc.encode(E2E_SALT), info: enc.encode(E2E_INFO) }, ikm, 256));
  return { key, fingerprint: fingerprintOf(await subtle.digest('SHA-256', shared)) };
}

export class E2E {
  constructor({ subtle = globalThis.crypto?.subtle, random = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n)) } = {}) {
    this.subtle = subtle;
    this.random = random;
    this.key = null;       // the derived AES-GCM key, from derive on
    this.on = false;       // true once the agent confirmed the handshake
    this.fingerprint = '';
  }

  // derive pairs with the agent's public key (URL-safe base64). keyPair is the page's own
  // X25519 pair; a new one is made when none is given. Rejects on a bad key.
  async derive(agentKey, keyPair = null) {
    const pair = keyPair || await this.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits']);
    const { key, fingerprint } = await agree(this.subtle, pair.privateKey, agentKey);
    await this.useKey(key);
    this.fingerprint = fingerprint;
    const publicKey = toBase64URL(await this.subtle.exportKey('raw', pair.publicKey));
    return { publicKey, fingerprint };
  }

  // useKey takes the 32-byte AES key as it is (tests that hold a derived key); sealing
  // stays off until enable.
  async useKey(keyBytes) {
    this.key = await this.subtle.importKey('raw', keyBytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
    this.on = false;
  }

  enable() { if (this.key) this.on = true; }

  // seal: text in an envelope with a fresh nonce and no additional data.
  async seal(text) {
    const iv = this.random(NONCE_BYTES);
    const ct = await this.subtle.encrypt({ name: 'AES-GCM', iv }, this.key, enc.encode(text));
    return { envelope: toBase64(ct), nonce: toBase64(iv) };
  }

  // open: the text of an envelope; rejects when it does not authenticate.
  async open(env) {
    return dec.decode(await this.openBytes(env));
  }

  // openBytes: the bytes of an envelope, for pieces of a stream that may cut a character.
  async openBytes(env) {
    if (!env || typeof env.envelope !== 'string' || typeof env.nonce !== 'string') throw new Error('not an envelope');
    const iv = fromBase64(env.nonce);
    if (iv.length !== NONCE_BYTES) throw new Error('nonce is not 12 bytes');
    return new Uint8Array(await this.subtle.decrypt({ name: 'AES-GCM', iv }, this.key, fromBase64(env.envelope)));
  }

  // openPayload: an event payload holding "envelope", opened and parsed; the payload as it
  // came when it does not open or is not JSON.
  async openPayload(payload) {
    if (!this.key) return payload;
    try { return JSON.parse(await this.open(payload)); } catch { return payload; }
  }
}

// pairFromAddress runs the set-up when the page address has a pairing fragment: derives the
// key, removes the fragment from the address, posts the handshake and switches sealing on
// when the agent says "ok". Gives {fingerprint, status}, or null without a fragment.
export async function pairFromAddress({ win, e2e, post, log = () => {} }) {
  const agentKey = pairingKeyFrom(win.location?.hash);
  if (!agentKey) return null;
  const loc = win.location;
  try { win.history?.replaceState?.(null, '', `${loc.pathname}${loc.search}`); } catch { /* address left as it was */ }
  let mine;
  try {
    mine = await e2e.derive(agentKey);
  } catch (e) {
    log(`e2e: pairing key refused: ${e.message || e}`);
    return { fingerprint: '', status: 'failed' };
  }
  const r = await post(HANDSHAKE_PATH, { publicKey: mine.publicKey });
  const status = r?.ok ? String(r.data?.status || '') : 'failed';
  if (status === 'ok') e2e.enable();
  else log(`e2e: handshake ${status || 'failed'} (${r?.status ?? 0})`);
  return { fingerprint: mine.fingerprint, status };
}
