import { test } from 'node:test';
import assert from 'node:assert/strict';
import { groups } from './rowgroups.js';

const keyed = (keys) => keys.map((key) => ({ key }));
const groupOf = (gs) => new Map(gs.flatMap((g) => g.rows.map((r) => [r.key, g.key])));

// A row that changed group would be taken out of the page and made again, losing what the
// reader opened in it (an expanded tool call).
test('a row keeps its group as the window of rows moves and rows come on either side', () => {
  const history = Array.from({ length: 40 }, (_, i) => `m${i + 1}`);
  const before = groupOf(groups(keyed([...history.slice(10), 'k99', 'u1', 'a2'])));
  const after = groupOf(groups(keyed([...history.slice(3), 'k99', 'u1', 'a2', 'a3', 'e4', 'obox', 'compacting'])));
  for (const [key, g] of before) assert.equal(after.get(key), g, key);
  // Unnumbered rows ride with the row before them; live rows do not join the history's.
  assert.equal(after.get('k99'), after.get('m40'));
  assert.equal(after.get('compacting'), after.get('e4'));
  assert.notEqual(after.get('u1'), after.get('m40'));
});

test('group keys are unique even when numbered rows come out of order', () => {
  const gs = groups(keyed(['m1', 'm2', 'a1', 'm3']));
  assert.equal(new Set(gs.map((g) => g.key)).size, gs.length);
  assert.deepEqual(gs.flatMap((g) => g.rows.map((r) => r.key)), ['m1', 'm2', 'a1', 'm3']);
});
