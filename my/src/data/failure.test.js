import { test } from 'node:test';
import assert from 'node:assert/strict';
import { failureText } from './failure.js';

test('a failed call says what happened', () => {
  const cases = [
    [{ ok: false, status: 0, data: null, error: 'Failed to fetch' }, 'Could not list the folder: agent unreachable'],
    [undefined, 'Could not list the folder: agent unreachable'],
    [{ ok: false, status: 503, data: { status: 'agent_offline' } }, 'Could not list the folder: agent is offline'],
    [{ ok: false, status: 404, data: { error: 'Folder not found' } }, 'Could not list the folder: Folder not found'],
    [{ ok: false, status: 500, data: null }, 'Could not list the folder: the agent answered 500'],
  ];
  for (const [r, want] of cases) assert.equal(failureText('Could not list the folder', r), want);
});
