import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto, randomBytes, createCipheriv } from 'node:crypto';
import { parseBuildLink, openBuildBlob, fetchBuildMeta, directBuildUrl } from './buildlink.js';
import { fakeFetch } from './testing/fakes.js';

const CHUNK = 1048576;
// seal writes a blob the way the share command does.
function seal(key, plain, prefix = randomBytes(4)) {
  const parts = [Buffer.from('VNTB'), Buffer.from([1]), prefix];
  const k = Math.max(1, Math.ceil(plain.length / CHUNK));
  for (let i = 0; i < k; i++) {
    const iv = Buffer.alloc(12);
    prefix.copy(iv, 0);
    iv.writeBigUInt64BE(BigInt(i), 4);
    const c = createCipheriv('aes-256-gcm', key, iv);
    c.setAAD(Buffer.from([i === k - 1 ? 1 : 0]));
    parts.push(c.update(plain.subarray(i * CHUNK, (i + 1) * CHUNK)), c.final(), c.getAuthTag());
  }
  return Buffer.concat(parts);
}

test('install links are recognised only in their exact form', () => {
  const id = 'A'.repeat(21) + '_';
  const key = 'b'.repeat(42) + '-';
  assert.deepEqual(parseBuildLink(`https://gw.example/b/${id}#${key}`), { origin: 'https://gw.example', id, key });
  for (const bad of [`https://gw.example/b/${id}x#${key}`, `https://gw.example/b/${id}#${key}x`, `https://gw.example/c/${id}#${key}`, `javascript:/b/${id}#${key}`, '']) {
    assert.equal(parseBuildLink(bad), null, bad);
  }
});

test('blobs open across chunk boundaries; a cut or altered blob does not', async () => {
  const key = randomBytes(32);
  for (const n of [0, 5, CHUNK, CHUNK + 1]) {
    const plain = randomBytes(n);
    const out = await openBuildBlob(key, seal(key, plain), webcrypto.subtle);
    assert.equal(Buffer.compare(Buffer.from(out), plain), 0, `length ${n}`);
  }
  const two = seal(key, randomBytes(CHUNK + 1));
  await assert.rejects(openBuildBlob(key, two.subarray(0, 9 + CHUNK + 16), webcrypto.subtle));
  const bad = seal(key, Buffer.from('hi'));
  bad[10] ^= 1;
  await assert.rejects(openBuildBlob(key, bad, webcrypto.subtle));
  await assert.rejects(openBuildBlob(key, Buffer.from('nope'), webcrypto.subtle), /not a build blob/);
});

test('metadata: decrypted and shown with its expiry; expired and failed links say so', async () => {
  const key = randomBytes(32);
  const link = { origin: 'https://gw', id: 'i'.repeat(22), key: key.toString('base64url') };
  const meta = { v: 1, filename: 'App 1.apk', size: 10, name: 'App' };
  const blob = seal(key, Buffer.from(JSON.stringify(meta)));
  const fetch = async (url, init) => {
    fetch.seen = [url, init.cache];
    return { ok: true, status: 200, arrayBuffer: async () => blob.buffer.slice(blob.byteOffset, blob.byteOffset + blob.length), headers: { get: (h) => (h === 'X-Vantle-Expires' ? '2026-12-20T00:00:00Z' : null) } };
  };
  const r = await fetchBuildMeta(link, fetch, webcrypto.subtle);
  assert.deepEqual(fetch.seen, ['https://gw/b/iiiiiiiiiiiiiiiiiiiiii/meta', 'no-store']);
  assert.deepEqual([r.ok, r.meta.name, r.expires], [true, 'App', '2026-12-20T00:00:00Z']);
  assert.equal(directBuildUrl(link, meta), `https://gw/b/${link.id}/${link.key}/App%201.apk`);
  assert.equal((await fetchBuildMeta(link, fakeFetch(() => [404, '']), webcrypto.subtle)).error, 'This build link has expired');
  assert.equal((await fetchBuildMeta(link, fakeFetch(() => [500, '']), webcrypto.subtle)).error, 'Build details unavailable — tap to open');
});
