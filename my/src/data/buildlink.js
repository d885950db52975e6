// Shared-build install links: origin + "/b/" + a 22-character ID + "#" + a 43-character
// key. The metadata blob at origin/b/ID/meta is sealed with that key in the build-blob
// format: "VNTB", version 1, a 4-byte nonce prefix, then AES-256-GCM chunks of up to
// 1 MiB + 16-byte tag, each with the nonce prefix + its 64-bit index and one byte of
// additional data, 1 for the last chunk and 0 for the others.
const B64URL = '[A-Za-z0-9_-]';
export const BUILD_LINK_RE = new RegExp(`^(https?://[^/\\s#?]+)/b/(${B64URL}{22})#(${B64URL}{43})$`);
const CHUNK = 1048576;
const TAG = 16;

// parseBuildLink gives {origin, id, key} for an install link, else null.
export function parseBuildLink(href) {
  const m = BUILD_LINK_RE.exec(String(href || ''));
  return m ? { origin: m[1], id: m[2], key: m[3] } : null;
}

export function fromBase64Url(s) {
  const b64 = s.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((s.length + 3) % 4);
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// openBuildBlob decrypts a whole blob; it rejects when the format or a tag does not check.
export async function openBuildBlob(keyBytes, blob, subtle = globalThis.crypto.subtle) {
  const b = blob instanceof Uint8Array ? blob : new Uint8Array(blob);
  if (b.length < 9 + TAG || b[0] !== 0x56 || b[1] !== 0x4e || b[2] !== 0x54 || b[3] !== 0x42) throw new Error('not a build blob');
  if (b[4] !== 1) throw new Error('unknown build blob version');
  const key = await subtle.importKey('raw', keyBytes, { name: 'AES-GCM' }, false, ['decrypt']);
  const prefix = b.subarray(5, 9);
  const parts = [];
  let off = 9;
  let index = 0n;
  while (off < b.length) {
    const end = Math.min(off + CHUNK + TAG, b.length);
    const last = end === b.length;
    const iv = new Uint8Array(12);
    iv.set(prefix, 0);
    new DataView(iv.buffer).setBigUint64(4, index);
    const plain = await subtle.decrypt({ name: 'AES-GCM', iv, additionalData: new Uint8Array([last ? 1 : 0]), tagLength: 128 }, key, b.subarray(off, end));
    parts.push(new Uint8Array(plain));
    off = end;
    index += 1n;
  }
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}

// fetchBuildMeta fetches and opens a build's metadata: {ok, meta, expires} or {ok: false, error}.
export async function fetchBuildMeta(link, fetchFn, subtle) {
  let r;
  try {
    r = await fetchFn(`${link.origin}/b/${link.id}/meta`, { cache: 'no-store', credentials: 'omit' });
  } catch {
    return { ok: false, error: 'Build details unavailable — tap to open' };
  }
  if (r.status === 404) return { ok: false, error: 'This build link has expired' };
  if (!r.ok) return { ok: false, error: 'Build details unavailable — tap to open' };
  try {
    const plain = await openBuildBlob(fromBase64Url(link.key), new Uint8Array(await r.arrayBuffer()), subtle);
    const meta = JSON.parse(new TextDecoder().decode(plain));
    return { ok: true, meta, expires: r.headers.get('X-Vantle-Expires') || '' };
  } catch {
    return { ok: false, error: 'Build details unavailable — tap to open' };
  }
}

// directBuildUrl is the download address an Android phone opens for an Android build.
export function directBuildUrl(link, meta) {
  return `${link.origin}/b/${link.id}/${link.key}/${encodeURIComponent(meta.filename || 'build.apk')}`;
}
