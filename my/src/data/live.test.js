import { test } from 'node:test';
import assert from 'node:assert/strict';
import { emptyLive, applyStream, applyTurnDone, addUserMessage, applyProcessing, settle, composeView, historyRows } from './live.js';
import { emptyHistory, mergeReply } from './history.js';

const ev = (event) => ({ type: 'stream_event', event });

test('a streamed reply: text, thinking and a tool call with its input, result and progress', () => {
  const live = emptyLive();
  assert.equal(applyStream(live, ev({ type: 'message_start', message: { id: 'msg_1', model: 'm' } })).newAssistant, true);
  applyStream(live, ev({ type: 'content_block_start', index: 0, content_block: { type: 'thinking' } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: 'hmm' } }));
  applyStream(live, ev({ type: 'content_block_stop', index: 0 }));
  applyStream(live, ev({ type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: 'Hel' } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 1, delta: { type: 'text_delta', text: 'lo' } }));
  applyStream(live, ev({ type: 'content_block_start', index: 2, content_block: { type: 'tool_use', id: 't1', name: 'Bash', input: {} } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: '{"command":' } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: '"ls"}' } }));
  applyStream(live, ev({ type: 'content_block_stop', index: 2 }));
  applyStream(live, { type: 'tool_progress', tool_use_id: 't1', output: 'a\nb' });
  const m = live.items[0];
  assert.deepEqual(m.content.map((b) => b.type), ['thinking', 'text', 'tool_use']);
  assert.equal(m.content[1].text, 'Hello');
  assert.deepEqual(m.content[2].input, { command: 'ls' });
  assert.equal(m.content[2].progress.output, 'a\nb');
  // The finished message replaces the streamed text and keeps what the tool has shown.
  applyStream(live, { type: 'assistant', message: { id: 'msg_1', content: [{ type: 'text', text: 'Hello.' }, { type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'ls' } }] } });
  assert.deepEqual(m.content.map((b) => b.type), ['thinking', 'text', 'tool_use']);
  assert.equal(m.content[1].text, 'Hello.');
  assert.equal(m.content[2].progress.output, 'a\nb');
  applyStream(live, { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: 'a\nb\n', is_error: false }] } });
  assert.deepEqual(m.content[2].result, { content: [{ type: 'text', text: 'a\nb\n' }], isError: false });
  applyStream(live, { type: 'tool', subtype: 'result', content: [{ type: 'text', text: 'later' }], is_error: true });
  assert.equal(m.content[2].result.isError, true);
  applyTurnDone(live, { outcome: 'ok', duration_ms: 1200, usage: { input_tokens: 5, output_tokens: 7 } });
  assert.equal(m.turn.durationMs, 1200);
  assert.equal(live.working, false);
});

test('unknown or broken payloads change nothing', () => {
  const live = emptyLive();
  for (const p of [null, 7, { type: 'nope' }, { type: 'stream_event' }, { type: 'system', subtype: 'hook_started' }, { type: 'tool', subtype: 'result', tool_use_id: 'x' }]) {
    assert.equal(applyStream(live, p).changed, false, JSON.stringify(p));
  }
  assert.equal(live.items.length, 0);
  assert.deepEqual(applyStream(live, { type: 'rate_limit_event', rate_limit_info: { status: 'rejected' } }).rateLimit, { status: 'rejected' });
});

test('an error result is shown as an error row', () => {
  const live = emptyLive();
  applyStream(live, { type: 'result', subtype: 'error_response', error: 'Claude CLI not found' });
  assert.equal(live.items[0].role, 'error');
  assert.equal(live.items[0].content[0].text, 'Claude CLI not found');
});

test('user messages: own copies are not repeated, processing marks one working, history settles them', () => {
  const live = emptyLive();
  addUserMessage(live, { clientId: 'c1', msgSeq: 3, text: 'one' });
  addUserMessage(live, { clientId: 'c1', msgSeq: 3, text: 'one' });
  addUserMessage(live, { clientId: 'c2', msgSeq: 4, text: 'two' });
  assert.equal(live.items.length, 2);
  applyProcessing(live, { msgSeq: 4 });
  assert.deepEqual(live.items.map((i) => i.state), ['queued', 'working']);
  applyProcessing(live, {});
  assert.equal(live.items[0].state, 'working');
  const h = mergeReply(emptyHistory(), { messages: [{ msgSeq: 3, role: 'user', clientId: 'c1', content: [{ type: 'text', text: 'one' }] }], to: 3, msgSeq: 3 }).state;
  settle(live, h);
  assert.deepEqual(live.items.map((i) => i.clientId), ['c2']);
});

test('composeView: history with markers, then live rows, the outbox, and "building" only without live text', () => {
  const h = mergeReply(emptyHistory(), { messages: [1, 2].map((s) => ({ msgSeq: s, role: 'user', content: [] })), markers: [{ afterMsgSeq: 1, ts: 9 }], to: 2, msgSeq: 2, building: { msgSeq: 3, role: 'assistant', content: [] } }).state;
  const live = emptyLive();
  const outbox = [{ id: 'o1', text: 'queued', createdAt: 1 }, { id: 'o2', text: 'shown', createdAt: 2 }];
  addUserMessage(live, { clientId: 'o2', msgSeq: 3, text: 'shown' });
  let rows = composeView(h, live, outbox, new Map([['o1', 'waiting']]));
  assert.deepEqual(rows.map((r) => r.key), ['m1', 'k9', 'm2', live.items[0].key, 'building', 'oo1']);
  assert.equal(rows.at(-1).pending, 'waiting');
  applyStream(live, ev({ type: 'message_start', message: { id: 'x' } }));
  rows = composeView(h, live, []);
  assert.ok(!rows.some((r) => r.key === 'building'));
});

test('a message the CLI reports block by block under one ID keeps every block once', () => {
  const live = emptyLive();
  applyStream(live, ev({ type: 'message_start', message: { id: 'msg_2', model: 'm' } }));
  applyStream(live, ev({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Running it.' } }));
  applyStream(live, ev({ type: 'content_block_stop', index: 0 }));
  applyStream(live, { type: 'assistant', message: { id: 'msg_2', content: [{ type: 'text', text: 'Running it.' }] } });
  applyStream(live, ev({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 't2', name: 'Bash', input: {} } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"command":"touch a"}' } }));
  const m = live.items[0];
  assert.deepEqual(m.content.map((b) => b.type), ['text', 'tool_use']);
  applyStream(live, ev({ type: 'content_block_stop', index: 1 }));
  applyStream(live, { type: 'assistant', message: { id: 'msg_2', content: [{ type: 'tool_use', id: 't2', name: 'Bash', input: { command: 'touch a' } }] } });
  applyStream(live, { type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't2', content: 'ok' }] } });
  assert.equal(live.items.length, 1);
  assert.deepEqual(m.content.map((b) => [b.type, b.text || b.id]), [['text', 'Running it.'], ['tool_use', 't2']]);
  assert.equal(m.content[1].result.content[0].text, 'ok');
  // A report that comes before the stop of its own block does not double it.
  applyStream(live, ev({ type: 'content_block_start', index: 2, content_block: { type: 'text', text: '' } }));
  applyStream(live, ev({ type: 'content_block_delta', index: 2, delta: { type: 'text_delta', text: 'Done.' } }));
  applyStream(live, { type: 'assistant', message: { id: 'msg_2', content: [{ type: 'text', text: 'Done.' }] } });
  applyStream(live, ev({ type: 'content_block_stop', index: 2 }));
  assert.deepEqual(m.content.map((b) => b.text || b.id), ['Running it.', 't2', 'Done.']);
  // The whole message reported again replaces the parts rather than doubling them.
  applyStream(live, { type: 'assistant', message: { id: 'msg_2', content: [{ type: 'text', text: 'Running it.' }, { type: 'tool_use', id: 't2', name: 'Bash', input: { command: 'touch a' } }, { type: 'text', text: 'Done.' }] } });
  assert.equal(m.content.length, 3);
  assert.equal(m.content[1].result.content[0].text, 'ok');
});

test('the turn done clears the working label of its user message', () => {
  const live = emptyLive();
  addUserMessage(live, { clientId: 'c1', msgSeq: 1, text: 'one' });
  applyProcessing(live, { msgSeq: 1 });
  assert.equal(live.items[0].state, 'working');
  applyTurnDone(live, { outcome: 'ok' });
  assert.notEqual(live.items[0].state, 'working');
});

test("the CLI's interrupt marker is a notice, the cut-off reply is marked and the canned answer goes", async () => {
  const { markInterrupts } = await import('./live.js');
  const msg = (key, role, text, extra = {}) => ({ kind: 'message', key, message: { role, content: [{ type: 'text', text }], ...extra } });
  const cases = [
    { name: 'stop during a reply', rows: [msg('1', 'user', 'go'), msg('2', 'assistant', 'Half a'), msg('3', 'user', '[Request interrupted by user]'), msg('4', 'user', 'again'), msg('5', 'assistant', 'No response requested.', { model: '<synthetic>' })],
      want: ['1:user', '2:assistant:stopped', '3:notice', '4:user'] },
    { name: 'stop during a tool call', rows: [msg('1', 'assistant', 'Running'), msg('2', 'user', '[Request interrupted by user for tool use]')], want: ['1:assistant:stopped', '2:notice'] },
    { name: 'typed words stay', rows: [msg('1', 'user', 'why [Request interrupted by user]?'), msg('2', 'assistant', 'No response requested.', { model: 'sonnet' })], want: ['1:user', '2:assistant'] },
    { name: 'a waiting outbox copy stays', rows: [{ ...msg('1', 'user', '[Request interrupted by user]'), pending: 'offline' }], want: ['1:user'] },
  ];
  for (const c of cases) {
    const got = markInterrupts(c.rows).map((r) => [r.key, r.kind === 'notice' ? 'notice' : r.message.role, r.stopped ? 'stopped' : ''].filter(Boolean).join(':'));
    assert.deepEqual(got, c.want, c.name);
  }
});

test('the plan of a plan request comes from the streamed tool call when the request has none', async () => {
  const { planFor } = await import('./live.js');
  const call = (id, plan) => ({ kind: 'message', key: id, message: { role: 'assistant', content: [{ type: 'tool_use', id, name: 'ExitPlanMode', input: { plan } }] } });
  const rows = [call('t1', 'old plan'), call('t2', '# New plan'), { kind: 'marker', key: 'k' }];
  const cases = [
    [{ toolName: 'ExitPlanMode', toolInput: {} }, '# New plan'],
    [{ toolName: 'ExitPlanMode', toolInput: {}, toolUseId: 't1' }, 'old plan'],
    [{ toolName: 'ExitPlanMode', toolInput: { plan: 'given' } }, 'given'],
    [{ toolName: 'ExitPlanMode' }, '# New plan'],
  ];
  for (const [request, want] of cases) assert.equal(planFor(request, rows), want, JSON.stringify(request));
  assert.equal(planFor({ toolInput: {} }, []), '');
});

test('the last reply of each finished turn in the history carries the turn\'s time', () => {
  const msg = (msgSeq, role, ts, tsDone) => ({ msgSeq, role, status: 'complete', ts, ...(tsDone ? { tsDone } : {}), content: [{ type: 'text', text: `${role} ${msgSeq}` }] });
  const turnMs = (h) => historyRows(h).filter((r) => r.kind === 'message').map((r) => r.message.turnMs ?? null);
  let h = emptyHistory();
  h = mergeReply(h, { messages: [msg(1, 'user', 1000), msg(2, 'assistant', 2000, 3000), msg(3, 'assistant', 4000, 5200), msg(4, 'user', 9000), msg(5, 'assistant', 9500)],
    from: 0, to: 5, msgSeq: 5, stable: 5, rev: 'r', complete: true }).state;
  assert.deepEqual(turnMs(h), [null, null, 4200, null, 500]);
  // The last reply of a turn still being built has no time yet.
  h = mergeReply(h, { messages: [], from: 5, to: 5, msgSeq: 5, stable: 5, rev: 'r', complete: true, building: { role: 'assistant', content: [] } }).state;
  assert.deepEqual(turnMs(h), [null, null, 4200, null, null]);
});
