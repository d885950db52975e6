import { test } from 'node:test';
import assert from 'node:assert/strict';
import { splitBlocks } from './blocks.js';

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
