import { test } from 'node:test';
import assert from 'node:assert/strict';
import { splitBlocks, growBlocks } from './blocks.js';

test('splitBlocks cuts at blank lines outside code and keeps every character', () => {
  const cases = [
    ['one paragraph', ['one paragraph']],
    ['a\n\nb\n\n', ['a\n', 'b\n\n']],
    ['text\n\n```js\nx\n\ny\n```\n\nafter', ['text\n', '```js\nx\n\ny\n```\n', 'after']],
    ['~~~~\n```\n\n~~~\n\nstill code\n~~~~\nend', ['~~~~\n```\n\n~~~\n\nstill code\n~~~~\nend']],
    ['```\nopen fence\n\nnot closed yet', ['```\nopen fence\n\nnot closed yet']],
    ['1. item\n\n   more of it\n\n2. next', ['1. item\n\n   more of it\n', '2. next']],
    ['', ['']],
  ];
  for (const [text, want] of cases) {
    const got = splitBlocks(text);
    assert.deepEqual(got, want, JSON.stringify(text));
    assert.equal(got.join('\n'), text);
  }
});

test('growBlocks, fed a text a few characters at a time, cuts it as splitBlocks cuts the whole', () => {
  const texts = [
    'First para.\n\nSecond one\nstill second.\n\n- a list\n\n  of it\n- more\n\nEnd.',
    'Intro\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\nafter the code\n\n`\n\n``\n\n```\nfence opened late\n\n```\n\nlast',
    '~~~\n```\n\n~~~\n\n   indented after blank\n\nx',
  ];
  for (const text of texts) {
    for (const step of [1, 2, 3, 7]) {
      let prev = null;
      for (let n = 0; n <= text.length; n += step) {
        prev = growBlocks(prev, text.slice(0, n));
        assert.deepEqual(prev.blocks, splitBlocks(text.slice(0, n)), `${JSON.stringify(text.slice(0, n))} in steps of ${step}`);
      }
    }
  }
  // A text that does not continue the earlier one is cut afresh.
  assert.deepEqual(growBlocks(growBlocks(null, 'a\n\nb'), 'c\n\nd').blocks, ['c\n', 'd']);
});
