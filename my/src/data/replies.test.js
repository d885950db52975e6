import { test } from 'node:test';
import assert from 'node:assert/strict';
import { folderOf, pageLinkOf, fileOf, diffOf, commitLogOf, docsOf, projectsOf, claudeSessionsOf, usageOf, pushKeyOf } from './replies.js';

const ok = (data, extra = {}) => ({ ok: true, status: 200, data, text: JSON.stringify(data), headers: {}, ...extra });
const failed = { ok: false, status: 500, data: null, headers: {} };

test('each panel reply is read into what the panel shows', () => {
  const cases = [
    ['folder', folderOf(ok([{ name: 'a' }])), { entries: [{ name: 'a' }] }],
    ['folder not a list', folderOf(ok({})), { error: 'Could not list the folder: the agent answered 200' }],
    ['page link', pageLinkOf(ok({ url: '/v/x/' })), { url: '/v/x/' }],
    ['page link failed', pageLinkOf(failed), { error: 'Could not open the page: the agent answered 500' }],
    ['diff with its branch header', diffOf({ ok: true, status: 200, text: '+a', headers: { 'x-git-branch': 'main' } }), { text: '+a', branch: 'main' }],
    ['diff without one', diffOf({ ok: true, status: 200, text: '', headers: {} }), { text: '', branch: '' }],
    ['commit log', commitLogOf(ok({ branch: 'b', commits: [{ hash: 'h' }] })), { branch: 'b', commits: [{ hash: 'h' }] }],
    ['commit log without commits', commitLogOf(ok({ branch: 'b' })), { branch: 'b', commits: [] }],
    ['docs', docsOf(ok([{ path: 'README.md' }])), { docs: [{ path: 'README.md' }] }],
    ['docs failed', docsOf({ ok: false, status: 0 }), { error: 'Could not load the documents: agent unreachable' }],
    ['projects bare', projectsOf(ok([{ name: 'p' }])), { projects: [{ name: 'p' }], error: '' }],
    ['projects wrapped', projectsOf(ok({ projects: [{ name: 'p' }] })), { projects: [{ name: 'p' }], error: '' }],
    ['projects failed', projectsOf(failed), { projects: [], error: 'Could not load the projects: the agent answered 500' }],
    ['claude sessions wrapped', claudeSessionsOf(ok({ sessions: [{ id: 's' }] })), [{ id: 's' }]],
    ['claude sessions failed', claudeSessionsOf(failed), []],
    ['usage', usageOf(ok({ limits: [] })), { limits: [] }],
    ['usage failed', usageOf(failed), { error: 500 }],
    ['push key bare', pushKeyOf(ok('k1')), 'k1'],
    ['push key named', pushKeyOf(ok({ publicKey: 'k2' })), 'k2'],
    ['push key failed', pushKeyOf({ ok: false, status: 404, data: 'x' }), ''],
  ];
  for (const [name, got, want] of cases) assert.deepEqual(got, want, name);
});

test('a file preview: an image as it came, JSON unwrapped, a refusal in words', async () => {
  const blob = (text, type = '') => new Blob([text], { type });
  const img = blob('png');
  assert.deepEqual(await fileOf({ ok: true, status: 200, blob: img, type: 'image/png' }, { image: true }), { image: img });
  assert.deepEqual(await fileOf({ ok: true, status: 200, blob: blob('plain'), type: 'text/plain' }), { text: 'plain', size: 5 });
  assert.deepEqual(await fileOf({ ok: true, status: 200, blob: blob('{"content":"abc","size":9}'), type: 'application/json' }), { text: 'abc', size: 9 });
  assert.deepEqual(await fileOf({ ok: true, status: 200, blob: blob('{"error":"too_large"}'), type: 'application/json' }), { error: 'File too large' });
  assert.deepEqual(await fileOf({ ok: false, status: 200, error: 'File too large' }), { error: 'File too large' });
  assert.deepEqual(await fileOf({ ok: false, status: 0, error: 'x' }), { error: 'Could not open the file: agent unreachable' });
});
