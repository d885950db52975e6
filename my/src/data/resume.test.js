import { test } from 'node:test';
import assert from 'node:assert/strict';
import { liveSessionFor } from './resume.js';

test('a conversation a session runs names that session, any other none', () => {
  const sessions = [{ id: 'c1' }, { id: 's-codex' }];
  const cases = [
    [{ id: 'c1', exists: true }, 'c1'], // Claude and Cursor: the row is named by the session
    [{ id: 'thread-9', exists: true, sessionId: 's-codex' }, 's-codex'], // Codex: a thread of the session
    [{ id: 'c2', exists: false }, ''],
    [{ id: 'c1' }, ''],
    [{ id: 'gone', exists: true }, ''], // a session the list does not show (yet)
  ];
  for (const [row, want] of cases) assert.equal(liveSessionFor(row, sessions), want, JSON.stringify(row));
});
