import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reduceEvent } from './reducer.js';
import { composeView } from './live.js';
import { emptyHistory } from './history.js';

const S = 's1';
const base = () => ({
  connection: 'connecting', clientId: '', activeId: S, rateLimit: null, awaited: {}, planDismissed: {}, agentsOffline: {},
  outboxStatus: new Map(), sessions: [{ id: S, name: 'one', status: 'idle' }, { id: 's2', name: 'two' }],
});
const ctx = { now: 5000, inOutbox: (id) => id === 'c-mine' };
const st = (data) => ['stream', { sessionId: S, data, ts: 1 }];
const ev = (event) => st({ type: 'stream_event', event });
const delta = (index, text) => ev({ type: 'content_block_delta', index, delta: { type: 'text_delta', text } });

// run folds the events in order; it gives the last state, the lives, every effect's kind
// and the open session's rows as "role: text" lines.
function run(events, state = base()) {
  let lives = new Map();
  const effects = [];
  for (const [name, d] of events) {
    const r = reduceEvent(state, lives, name, d, ctx);
    state = r.state;
    lives = r.lives;
    effects.push(...r.effects.map((e) => e.kind + (e.sessionId ? `:${e.sessionId}` : '')));
  }
  const live = lives.get(S);
  const rows = live ? composeView(emptyHistory(), live) : [];
  const lines = rows.map((r) => (r.kind === 'marker' ? `marker: ${r.marker.preTokens}→${r.marker.postTokens}` : `${r.message.role}: ${(r.message.content || []).map((b) => (b.type === 'tool_use' ? `[${b.name}${b.result ? ' done' : ''}]` : b.text))
    .join(' | ')}`));
  return { state, lives, effects, lines };
}

test('event sequences give the rows and the effects they should', () => {
  const cases = [
    {
      name: 'a streamed reply that the finished message replaces',
      events: [ev({ type: 'message_start', message: { id: 'm1' } }), delta(0, 'Hel'), delta(0, 'lo'),
        st({ type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text: 'Hello.' }] } }),
        ['turn_done', { sessionId: S, outcome: 'ok', duration_ms: 900 }]],
      lines: ['assistant: Hello.'], effects: ['refresh:s1', 'notify'],
    },
    {
      // The real Claude CLI reports one message block by block under one ID: text, then the
      // tool call, each as its own "assistant" line.
      name: "the CLI's one message reported block by block",
      events: [ev({ type: 'message_start', message: { id: 'm2' } }),
        ev({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }), delta(0, 'Running it.'),
        st({ type: 'assistant', message: { id: 'm2', content: [{ type: 'text', text: 'Running it.' }] } }),
        ev({ type: 'content_block_stop', index: 0 }),
        ev({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 't1', name: 'Bash', input: {} } }),
        ev({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"command":"ls"}' } }),
        st({ type: 'assistant', message: { id: 'm2', content: [{ type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'ls' } }] } }),
        ev({ type: 'content_block_stop', index: 1 }),
        st({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: 't1', content: 'a.txt' }] } }),
        ev({ type: 'message_start', message: { id: 'm3' } }), delta(0, 'tool said a.txt'),
        st({ type: 'assistant', message: { id: 'm3', content: [{ type: 'text', text: 'tool said a.txt' }] } })],
      lines: ['assistant: Running it. | [Bash done]', 'assistant: tool said a.txt'], effects: [],
    },
    {
      name: 'the own message is queued once and becomes working',
      events: [['user_message', { sessionId: S, clientId: 'c-mine', msgSeq: 3, text: 'hi' }], ['user_message', { sessionId: S, clientId: 'c-mine', msgSeq: 3, text: 'hi' }],
        ['processing', { sessionId: S, msgSeq: 3 }]],
      lines: ['user: hi'], effects: [],
    },
    {
      name: 'hello, a session list with an awaited request, then its answer elsewhere',
      events: [['hello', { clientId: 'vantle-1' }],
        ['sessions_update', { sessions: [{ id: S, awaiting: { request: { requestId: 'r1', toolName: 'Bash' } } }] }],
        ['permission_resolved', { sessionId: S, requestId: 'r1' }]],
      lines: [], effects: ['deliver', 'greeted', 'refresh:s1', 'storeSessions', 'deliver', 'startAction'],
    },
    {
      name: 'a compaction shown by its status and not again by its event',
      events: [['compaction_status', { sessionId: S, phase: 'start', preTokens: 900 }], ['compaction_status', { sessionId: S, phase: 'done', postTokens: 100 }],
        ['compaction', { sessionId: S, prevContext: 900, newContext: 100 }]],
      lines: ['marker: 900→100'], effects: [],
    },
  ];
  for (const c of cases) {
    const r = run(c.events);
    assert.deepEqual(r.lines, c.lines, c.name);
    assert.deepEqual(r.effects, c.effects, c.name);
  }
});

test('the first session list after a greeting ends the turns it says are over', () => {
  const turn = [['processing', { sessionId: S, msgSeq: 3 }], ev({ type: 'message_start', message: { id: 'm1' } }), delta(0, 'Hal')];
  const cases = [
    { name: 'ended while away', list: [{ id: S, processing: false }], working: false, effects: ['refresh:s1'] },
    { name: 'still running', list: [{ id: S, processing: true }], working: true, effects: [] },
  ];
  for (const c of cases) {
    const r = run([...turn, ['hello', { clientId: 'v' }], ['sessions_update', { sessions: c.list }]]);
    assert.equal(r.lives.get(S).working, c.working, c.name);
    assert.equal(r.lives.get(S).current === null, !c.working, c.name);
    assert.deepEqual(r.effects.filter((e) => e.startsWith('refresh')), ['refresh:s1', ...c.effects], c.name);
    assert.equal(r.state.resync, false, c.name);
  }
  // A list in the middle of a connection says nothing of a turn the stream follows.
  const r = run([['hello', { clientId: 'v' }], ['sessions_update', { sessions: [{ id: S }] }], ...turn, ['sessions_update', { sessions: [{ id: S }] }]]);
  assert.equal(r.lives.get(S).working, true);
});

test('the reducer changes nothing it is given and keeps the state of a no-op', () => {
  const state = base();
  const lives = new Map();
  const first = reduceEvent(state, lives, ...ev({ type: 'message_start', message: { id: 'm1' } }), ctx);
  const frozen = JSON.stringify([...first.lives.get(S).items]);
  const next = reduceEvent(first.state, first.lives, ...delta(0, 'more'), ctx);
  assert.equal(JSON.stringify([...first.lives.get(S).items]), frozen);
  assert.notEqual(next.lives.get(S), first.lives.get(S));
  // A delta of a session already marked working changes its live part only: the state
  // shared by the page stays, so only that session is drawn again.
  assert.equal(next.state, first.state);
  assert.equal(next.lives.get('s2'), first.lives.get('s2'));
  assert.equal(lives.size, 0);
  assert.equal(state.sessions[0].status, 'idle');
  assert.equal(first.state.sessions[0].status, 'working');
  for (const [name, d] of [['ping', {}], ['stream', { sessionId: S, data: { type: 'unknown' } }], ['user_message', {}]]) {
    const r = reduceEvent(first.state, first.lives, name, d, ctx);
    assert.equal(r.state, first.state, name);
    assert.equal(r.lives, first.lives, name);
  }
});

test('a streamed delta copies the message being built and shares the earlier items', () => {
  // A turn of many tool calls, then a reply streaming.
  const events = [];
  for (let i = 0; i < 50; i++) {
    events.push(ev({ type: 'message_start', message: { id: `t${i}` } }),
      ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: `u${i}`, name: 'Read', input: {} } }),
      ev({ type: 'content_block_stop', index: 0 }));
  }
  events.push(ev({ type: 'message_start', message: { id: 'reply' } }), delta(0, 'Hel'));
  const { state, lives } = run(events);
  const before = lives.get(S);
  const seen = JSON.stringify(before.items);
  const r = reduceEvent(state, lives, ...delta(0, 'lo'), ctx);
  const after = r.lives.get(S);
  assert.equal(JSON.stringify(before.items), seen);
  assert.equal(after.current.content[0].text, 'Hello');
  assert.equal(after.items[after.items.length - 1], after.current);
  assert.notEqual(after.current, before.current);
  assert.ok(after.items.slice(0, -1).every((it, i) => it === before.items[i]));
  // The next message's start closes the copy, never the message of the earlier part.
  const next = reduceEvent(r.state, r.lives, ...ev({ type: 'message_start', message: { id: 'more' } }), ctx);
  assert.equal(before.current.status, 'streaming');
  assert.equal(after.current.status, 'streaming');
  assert.equal(next.lives.get(S).items.at(-2).status, 'complete');
});

test('a killed session leaves the list and closes when open; a rate limit is kept', () => {
  const r = run([['rate_limit', { rateLimit: { status: 'rejected' } }], ['permission_request', { sessionId: S, requestId: 'r9' }],
    ['session_killed', { sessionId: S }]]);
  assert.deepEqual(r.state.sessions.map((s) => s.id), ['s2']);
  assert.equal(r.state.activeId, '');
  assert.deepEqual(r.state.awaited, {});
  assert.deepEqual(r.state.rateLimit, { status: 'rejected' });
  assert.deepEqual(r.effects, ['notify', 'startAction', 'forget:s1']);
  const off = run([['offline', { agentId: 'a1' }], ['agent_status', { agentId: 'a1', online: true }]]);
  assert.deepEqual(off.state.agentsOffline, { a1: false });
  assert.deepEqual(off.effects, ['deliver']);
});

test('only a delta that grows a block the message being built shows asks for that message alone to be drawn', () => {
  const start = ev({ type: 'message_start', message: { id: 'm1' } });
  const textBlock = ev({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  const think = (t) => ev({ type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: t } });
  const tool = ev({ type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 't1', name: 'Bash', input: {} } });
  const json = ev({ type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"c' } });
  const cases = [
    // [what, the events before, the event, in place]
    ['more text of the block', [start, delta(0, 'Hel')], delta(0, 'lo'), true],
    ["a text block's first text (the working line's spinner goes)", [start, textBlock], delta(0, 'Hel'), false],
    ['text with no block yet', [start], delta(0, 'Hel'), false],
    ['more thinking', [start, think('hm')], think('m'), true],
    ['thinking that starts a block', [start], think('hm'), false],
    ['tool input', [start, tool], json, true],
    ['a new block', [start, delta(0, 'Hel')], tool, false],
    ['the next message', [start, delta(0, 'Hel')], ev({ type: 'message_start', message: { id: 'm2' } }), false],
    ['the block done', [start, textBlock, delta(0, 'Hel')], ev({ type: 'content_block_stop', index: 0 }), false],
    ['the whole message reported', [start, delta(0, 'Hel')], st({ type: 'assistant', message: { id: 'm1', content: [{ type: 'text', text: 'Hello' }] } }), false],
  ];
  for (const [what, events, last, want] of cases) {
    const { state, lives } = run(events);
    const r = reduceEvent(state, lives, ...last, ctx);
    assert.equal(r.inPlace, want, what);
  }
  // A delta that marks the session working (the list showed it idle) changes the page's
  // state: that is drawn too.
  const { state, lives } = run([start, delta(0, 'Hel')]);
  const idle = { ...state, sessions: state.sessions.map((x) => ({ ...x, status: 'idle', processing: false })) };
  const r = reduceEvent(idle, lives, ...delta(0, 'lo'), ctx);
  assert.notEqual(r.state, idle);
  assert.equal(r.inPlace, false);
});
