import { test } from 'node:test';
import assert from 'node:assert/strict';
import { footerText, formatDuration } from './format.js';

test('a footer has only the parts there are, with no stray separator or empty time', () => {
  const cases = [
    [{ usage: { in: 120, out: 20 }, ts: 5, tsDone: 5 }, {}, '120 in · 20 out'],
    [{ usage: { out: 20 }, ts: 1000, tsDone: 1010 }, {}, '20 out'],
    [{ usage: { out: 20 }, ts: 1000, tsDone: 3500 }, {}, '2.5s · 20 out'],
    [{ turn: { durationMs: 0, usage: { input_tokens: 5, output_tokens: 7 } } }, {}, '5 in · 7 out'],
    [{ turn: { durationMs: 1200, outcome: 'interrupted' } }, {}, '1.2s · stopped'],
    [{ turn: { durationMs: 1200, outcome: 'interrupted' } }, { stopped: true }, '1.2s · stopped'],
    [{ content: [] }, { stopped: true }, 'stopped'],
    [{ content: [] }, {}, ''],
  ];
  for (const [m, opts, want] of cases) assert.equal(footerText(m, opts), want, JSON.stringify(m));
  assert.deepEqual([0, 20, 49, 50, 1200, 75000].map(formatDuration), ['', '', '', '0.1s', '1.2s', '1m 15s']);
});
