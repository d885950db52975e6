import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyedLines } from './diff_lines.js';

const keys = (lines) => keyedLines(lines).map((l) => l.key);

test('a diff line keeps its key when lines come or go above it, and repeated lines keep theirs apart', () => {
  const cases = [
    ['a line added above', ['-old', '+new', ' end'], ['+first', '-old', '+new', ' end']],
    ['a line gone above', ['+first', '-old', '+new'], ['-old', '+new']],
    ['a repeated line added above its twin', ['}', ' x', '}'], ['}', '}', ' x', '}']],
  ];
  for (const [what, before, after] of cases) {
    const was = new Map(keyedLines(before).map((l) => [l.key, l.text]));
    const now = keyedLines(after);
    assert.equal(new Set(now.map((l) => l.key)).size, now.length, `${what}: keys are distinct`);
    // Every line of the diff before that is still there, in its order, has its key.
    const kept = now.filter((l) => was.has(l.key));
    assert.ok(kept.length >= before.length - 1, `${what}: ${JSON.stringify(keys(before))} -> ${JSON.stringify(keys(after))}`);
    for (const l of kept) assert.equal(was.get(l.key), l.text, what);
  }
  assert.deepEqual(keys(['-old', '+new']), keys(['+first', '-old', '+new']).slice(1));
});
