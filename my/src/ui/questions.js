// What a question the model asked (the AskUserQuestion tool) came to: its questions, each
// with the answer chosen, read from the tool's result as the Claude CLI words it:
//   User has answered your questions: "Q1"="A1", "Q2"="A2". You can now continue …
// An answer may hold quotes and commas itself, so each is cut at the next question's start.
export function questionAnswers(input, resultText) {
  const questions = Array.isArray(input?.questions) ? input.questions.filter((q) => q && typeof q.question === 'string') : [];
  const text = String(resultText || '');
  return questions.map((q, i) => {
    const open = `"${q.question}"="`;
    const at = text.indexOf(open);
    if (at < 0) return { question: q.question, header: q.header || '', answer: '' };
    const from = at + open.length;
    const next = questions[i + 1] ? text.indexOf(`", "${questions[i + 1].question}"="`, from) : -1;
    const end = next >= 0 ? next : endOfLast(text, from);
    return { question: q.question, header: q.header || '', answer: text.slice(from, end) };
  });
}

function endOfLast(text, from) {
  const closing = text.indexOf('". You can now continue', from);
  if (closing >= 0) return closing;
  const last = text.lastIndexOf('"');
  return last >= from ? last : text.length;
}
