import { test } from 'node:test';
import assert from 'node:assert/strict';
import { questionAnswers } from './questions.js';

const said = (pairs) => `User has answered your questions: ${pairs.map(([q, a]) => `"${q}"="${a}"`).join(', ')}. You can now continue with the user's answers in mind.`;

test('the answers to a question are read from the result as the CLI words it', () => {
  const one = { questions: [{ question: 'Which colour?', header: 'Colour' }] };
  const two = { questions: [{ question: 'Which colour?' }, { question: 'How many?' }] };
  const cases = [
    ['one answer', one, said([['Which colour?', 'Red']]), ['Red']],
    ['two, one with quotes and a comma', two, said([['Which colour?', 'Red, "deep", warm'], ['How many?', '3']]), ['Red, "deep", warm', '3']],
    ['no result yet', two, '', ['', '']],
    ['a result in other words', one, 'User declined to answer questions', ['']],
  ];
  for (const [name, input, text, want] of cases) assert.deepEqual(questionAnswers(input, text).map((q) => q.answer), want, name);
  assert.deepEqual(questionAnswers({ questions: 'x' }, 'y'), []);
  assert.equal(questionAnswers(one, '').at(0).header, 'Colour');
});
