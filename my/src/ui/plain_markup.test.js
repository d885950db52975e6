import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { plainMarkup, plainParagraphHTML } from './plain_markup.js';

// The parser is the app's own (the project's npm folder, VANTLE_NPM_MODULES), with the app's
// options, so the cases test the markup it really gives.
const modules = process.env.VANTLE_NPM_MODULES || path.resolve(import.meta.dirname, '../../../.tools/npm/node_modules');
const { marked } = await import(pathToFileURL(path.join(modules, 'marked/lib/marked.esm.js')).href);
marked.setOptions({ gfm: true, breaks: false });

test('only markup that can neither run nor load anything passes without the sanitiser', () => {
  const cases = [
    // Formatting the parser makes from text it escapes.
    ['Line 1 of a long reply.', true],
    ['## Result\n\nSome **bold**, `a < b`, _em_ and ~~gone~~ & "quotes"', true],
    ['```js\nif (a < b && c > "d") {}\n```', true],
    ['    indented code <b>', true],
    ['3. third\n4. fourth\n\n- one\n- two', true],
    ['| a | b | c |\n|:-|:-:|-:|\n| 1 | 2 | 3 |', true],
    ['> quoted\n\n---\n\nhard  \nbreak', true],
    ['&lt;script&gt; stays text', true],
    // Anything with an address, raw HTML or a form control goes through the sanitiser.
    ['[docs](https://example.com)', false],
    ['[x](javascript:alert(1))', false],
    ['see https://example.com', false],
    ['![i](http://example.com/y.png)', false],
    ['<b>hi</b>', false],
    ['<details open ontoggle="window.__xss=1">x</details>', false],
    ['<img src=x onerror=alert(1)>', false],
    ['<!-- a comment -->', false],
    ['- [ ] a task', false],
    ['```js" onclick="x\ncode\n```', false],
  ];
  for (const [text, plain] of cases) {
    const html = marked.parse(text, { async: false });
    assert.equal(plainMarkup(html), plain, `${JSON.stringify(text)} -> ${html}`);
  }
});

test('a tag with anything more than the known attributes is not plain', () => {
  for (const html of ['<p class="x">a</p>', '<p onclick="x">a</p>', '<code class="language-js" onclick="x">a</code>',
    '<ol start="1" onclick="x">', '<td align="left" style="x">', '<svg>', '<a>', '<p', '<P>a</P>']) {
    assert.equal(plainMarkup(html), false, html);
  }
});

test('a plain paragraph is given the very HTML the parser makes of it, anything else is left to the parser', () => {
  const plain = [
    'Line 1 of a long reply.',
    'Line 250 of a long reply.',
    'Two lines\nof one paragraph, with commas; colons: and (brackets)!',
    "It's \"quoted\" and/or hyphen-ated, isn't it?",
    'Ünïcödé prose, 日本語 too.',
    'Ends with a number 42',
    'a - b -- c',
  ];
  for (const text of plain) assert.equal(plainParagraphHTML(text), marked.parse(text, { async: false }), JSON.stringify(text));
  const parsed = [
    '1. a list', '- a list', '* a list', '+ a list', '# heading', 'Heading\n===', 'Heading\n---', '    code', ' indented',
    'hard  \nbreak', 'trailing ', 'see https://example.com', 'visit www.example.com', 'mail a@b.co', '*em*', '_em_', '`code`',
    '**bold**', '~~gone~~', 'a <b> c', 'a & b', '[link](x)', 'a | b', '> quote', 'back\\slash', '42 starts with a digit',
    'tab\there', '', 'Line\n\nLine',
  ];
  for (const text of parsed) {
    assert.equal(plainParagraphHTML(text), null, JSON.stringify(text));
  }
});
