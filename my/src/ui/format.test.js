import { test } from 'node:test';
import assert from 'node:assert/strict';
import { footerText, formatDuration, looksBinary } from './format.js';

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
    [{ turnMs: 4200, usage: { in: 320, out: 20 }, ts: 5, tsDone: 5 }, {}, '4.2s · 320 in · 20 out'],
    [{ turnMs: 4200 }, {}, '4.2s'],
  ];
  for (const [m, opts, want] of cases) assert.equal(footerText(m, opts), want, JSON.stringify(m));
  assert.deepEqual([0, 20, 49, 50, 1200, 75000].map(formatDuration), ['', '', '', '0.1s', '1.2s', '1m 15s']);
});

test('a file whose text is no text is told apart from source, prose and escapes', () => {
  const cases = [
    ['const a = 1;\n\tb();\r\n', false],
    ['Grüße, 日本語 and \u001b[31mred\u001b[0m', false],
    ['', false],
    ['PK\u0003\u0004\u0000\u0000abc', true],
    ['\ufffd\ufffdA\ufffd\u0007\ufffdB', true],
    ['text with one \ufffd stand-in among many words of ordinary prose', false],
  ];
  for (const [text, want] of cases) assert.equal(looksBinary(text), want, JSON.stringify(text));
});
