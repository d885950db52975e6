// The live part of a conversation: what the event stream shows before the history has it.
// applyStream folds one "stream" payload into a session's live state; the items it keeps
// have the shape of history messages ({role, status, content: [blocks]}) so one renderer
// draws both. composeView joins the history, the live items and the outbox.
import { sortedMessages, sortedMarkers } from './history.js';

export function emptyLive() {
  return { items: [], current: null, compaction: null, retry: null, working: false, lastTurn: null, counter: 0 };
}

// forkLive gives a copy of a live part that a "stream_event" payload (what streams a reply:
// its start, blocks and deltas) may change while the one given stays as it was: such a
// payload changes only the message being built and the part's own fields, so only those are
// copied; the earlier items are shared.
export function forkLive(live) {
  const next = { ...live, items: live.items.slice() };
  if (live.current) {
    const cur = forkMessage(live.current);
    const i = next.items.lastIndexOf(live.current);
    if (i >= 0) next.items[i] = cur;
    next.current = cur;
  }
  return next;
}

function forkMessage(m) {
  const blocks = new Map(m.content.map((b) => [b, { ...b }]));
  const byIndex = {};
  for (const [k, b] of Object.entries(m.byIndex || {})) byIndex[k] = blocks.get(b) || { ...b };
  return { ...m, content: m.content.map((b) => blocks.get(b)), byIndex, usage: { ...m.usage } };
}

function newAssistant(live, id, model, ts) {
  const m = { key: `a${++live.counter}`, id: id || '', role: 'assistant', status: 'streaming', ts: ts || 0, model: model || '', content: [], byIndex: {}, usage: {} };
  live.items.push(m);
  live.current = m;
  return m;
}

function current(live, ts) {
  return live.current || newAssistant(live, '', '', ts);
}

function findTool(live, toolUseId) {
  for (let i = live.items.length - 1; i >= 0; i--) {
    const it = live.items[i];
    if (it.role !== 'assistant') continue;
    for (let j = it.content.length - 1; j >= 0; j--) {
      const b = it.content[j];
      if (b.type === 'tool_use' && (!toolUseId || b.id === toolUseId)) return b;
    }
  }
  return null;
}

export function resultBlocks(content) {
  if (typeof content === 'string') return [{ type: 'text', text: content }];
  if (!Array.isArray(content)) return content == null ? [] : [{ type: 'text', text: JSON.stringify(content) }];
  return content.filter((b) => b && typeof b === 'object').map((b) => (b.type === 'image'
    ? { type: 'image', mediaType: b.source?.media_type || b.mediaType || '', data: b.source?.data || '' }
    : { type: 'text', text: typeof b.text === 'string' ? b.text : JSON.stringify(b) }));
}

function sameBlock(a, b) {
  if (!b || a.type !== b.type) return false;
  return a.type === 'tool_use' ? a.id === b.id : a.text === b.text;
}

function finishCurrent(live) {
  if (live.current) {
    live.current.status = 'complete';
    for (const b of live.current.content) b.streaming = false;
  }
  live.current = null;
}

// applyStream gives flags the caller acts on: {newAssistant, rateLimit, changed, inPlace}.
// inPlace: the payload only grew a block the message being built already shows (more of
// its text, its thinking or its tool input), so only that message needs drawing again; the
// rows, the blocks and whatever reads them (the working line, a plan's card) stay as they were.
export function applyStream(live, data, ts = 0) {
  const out = { newAssistant: false, rateLimit: null, changed: true, inPlace: false };
  if (!data || typeof data !== 'object') return { ...out, changed: false };
  live.working = true;
  switch (data.type) {
    case 'stream_event': {
      const ev = data.event || {};
      const idx = ev.index;
      if (ev.type === 'message_start') {
        finishCurrent(live);
        newAssistant(live, ev.message?.id, ev.message?.model, ts);
        live.compaction = null;
        live.retry = null;
        out.newAssistant = true;
      } else if (ev.type === 'content_block_start') {
        const m = current(live, ts);
        const cb = ev.content_block || {};
        let b = null;
        if (cb.type === 'thinking') b = { type: 'thinking', text: cb.thinking || '', streaming: true };
        else if (cb.type === 'tool_use') b = { type: 'tool_use', id: cb.id || '', name: cb.name || 'tool', input: cb.input || {}, inputJson: '', streaming: true };
        else if (cb.type === 'text') b = { type: 'text', text: cb.text || '', streaming: true };
        if (b) { m.content.push(b); if (idx !== undefined) m.byIndex[idx] = b; }
      } else if (ev.type === 'content_block_delta') {
        const m = current(live, ts);
        const d = ev.delta || {};
        if (d.type === 'text_delta') {
          const last = m.content[m.content.length - 1];
          if (last && last.type === 'text') {
            out.inPlace = last.text !== '';
            last.text += d.text || '';
          } else {
            m.content.push({ type: 'text', text: d.text || '', streaming: true });
          }
        } else if (d.type === 'thinking_delta') {
          let b = m.byIndex[idx];
          if (!b || b.type !== 'thinking') { b = { type: 'thinking', text: '', streaming: true }; m.content.push(b); if (idx !== undefined) m.byIndex[idx] = b; }
          out.inPlace = b.text !== '';
          b.text += d.thinking || '';
        } else if (d.type === 'input_json_delta') {
          const b = m.byIndex[idx];
          if (b && b.type === 'tool_use') { b.inputJson += d.partial_json || ''; out.inPlace = true; }
        }
      } else if (ev.type === 'content_block_stop') {
        const b = live.current?.byIndex[idx];
        if (b) {
          b.streaming = false;
          if (b.type === 'tool_use' && b.inputJson) {
            try { b.input = JSON.parse(b.inputJson); } catch { /* keep the partial input */ }
          }
        }
      } else if (ev.type === 'message_delta') {
        const m = current(live, ts);
        if (ev.usage?.output_tokens) m.usage.out = ev.usage.output_tokens;
      } else {
        out.changed = false;
      }
      break;
    }
    case 'assistant': {
      const msg = data.message || {};
      let m = msg.id ? live.items.find((it) => it.role === 'assistant' && it.id === msg.id) : null;
      if (!m) m = live.current && (!live.current.id || live.current.id === msg.id) ? live.current : newAssistant(live, msg.id, msg.model, ts);
      if (msg.id) m.id = msg.id;
      if (msg.model) m.model = msg.model;
      const oldTools = new Map(m.content.filter((b) => b.type === 'tool_use').map((b) => [b.id, b]));
      const blocks = [];
      for (const b of Array.isArray(msg.content) ? msg.content : []) {
        if (!b || typeof b !== 'object') continue;
        if (b.type === 'text') blocks.push({ type: 'text', text: b.text || '' });
        else if (b.type === 'thinking') blocks.push({ type: 'thinking', text: b.thinking || '' });
        else if (b.type === 'tool_use') {
          const old = oldTools.get(b.id);
          blocks.push({ type: 'tool_use', id: b.id || '', name: b.name || 'tool', input: b.input ?? {}, result: old?.result, progress: old?.progress });
        }
      }
      // The Claude CLI reports a message one content block at a time under the same ID
      // (or, elsewhere, whole again): a repeat that starts with what came before replaces
      // it, anything else is appended. What was streamed for a reported block gives way;
      // blocks still streaming stay, and thinking that came only as deltas is kept.
      const prev = m.reported || [];
      const repeats = blocks.length >= prev.length && prev.every((b, i) => sameBlock(b, blocks[i]));
      m.reported = repeats ? blocks : [...prev, ...blocks];
      const reportedTools = new Set(m.reported.filter((b) => b.type === 'tool_use').map((b) => b.id));
      const keptThinking = m.reported.some((b) => b.type === 'thinking') ? [] : m.content.filter((b) => b.type === 'thinking' && !b.streaming);
      // The report can come before the stop of its own block: an open block it covers goes.
      const covered = (b) => (b.type === 'tool_use' ? reportedTools.has(b.id)
        : m.reported.some((r) => r.type === b.type && r.text.startsWith(b.text)));
      const open = new Set(Object.values(m.byIndex).filter((b) => b.streaming && !covered(b)));
      const streaming = m.content.filter((b) => open.has(b));
      m.content = [...keptThinking, ...m.reported, ...streaming];
      for (const k of Object.keys(m.byIndex)) if (!open.has(m.byIndex[k])) delete m.byIndex[k];
      if (msg.usage?.output_tokens) m.usage.out = msg.usage.output_tokens;
      m.status = 'complete';
      break;
    }
    case 'user': {
      // Tool results as the Claude CLI reports them.
      let any = false;
      for (const b of Array.isArray(data.message?.content) ? data.message.content : []) {
        if (b && b.type === 'tool_result') {
          const t = findTool(live, b.tool_use_id);
          if (t) { t.result = { content: resultBlocks(b.content), isError: !!b.is_error }; any = true; }
        }
      }
      out.changed = any;
      break;
    }
    case 'tool': {
      if (data.subtype !== 'result') { out.changed = false; break; }
      const t = findTool(live, data.tool_use_id);
      if (t) t.result = { content: resultBlocks(data.content), isError: !!data.is_error };
      else out.changed = false;
      break;
    }
    case 'tool_progress': {
      const t = findTool(live, data.tool_use_id);
      if (t) t.progress = { output: String(data.output ?? ''), elapsed: data.elapsed_time_seconds };
      else out.changed = false;
      break;
    }
    case 'result': {
      const failed = data.subtype === 'error_response' || !!data.error || data.is_error === true;
      finishCurrent(live);
      if (failed) {
        const text = String(data.error || data.result || 'The model reported an error');
        live.items.push({ key: `e${++live.counter}`, role: 'error', status: 'complete', ts, content: [{ type: 'text', text }] });
      }
      live.retry = null;
      break;
    }
    case 'system': {
      if (data.subtype === 'api_retry') live.retry = { attempt: data.attempt, max: data.max_retries, delayMs: data.retry_delay_ms, error: data.error || data.error_status };
      else if (data.subtype === 'compact_boundary') live.compaction = null;
      else out.changed = false;
      break;
    }
    case 'rate_limit_event':
      out.rateLimit = data.rate_limit_info || null;
      out.changed = false;
      break;
    default:
      out.changed = false;
  }
  return out;
}

// turnDone closes the turn: the last assistant item gets its duration and tokens.
export function applyTurnDone(live, data) {
  endTurn(live);
  live.lastTurn = { outcome: data.outcome || '', durationMs: data.duration_ms || 0, usage: data.usage || null, numTurns: data.num_turns || 0 };
  for (let i = live.items.length - 1; i >= 0; i--) {
    if (live.items[i].role === 'assistant') { live.items[i].turn = live.lastTurn; break; }
    if (live.items[i].role === 'user') break;
  }
}

// endTurn: the turn is over, whether its end was heard or not.
export function endTurn(live) {
  finishCurrent(live);
  live.working = false;
  live.retry = null;
  live.compaction = null;
  for (const it of live.items) if (it.role === 'user' && it.state === 'working') it.state = 'done';
}

// addUserMessage records a "user_message"; own copies (same client ID) are not repeated.
export function addUserMessage(live, data) {
  const existing = live.items.find((it) => it.role === 'user' && it.clientId && it.clientId === data.clientId);
  if (existing) {
    existing.msgSeq = data.msgSeq;
    if (existing.state !== 'working') existing.state = 'queued';
    return existing;
  }
  finishCurrent(live);
  const m = { key: `u${++live.counter}`, role: 'user', status: 'complete', clientId: data.clientId || '', msgSeq: data.msgSeq || 0, state: 'queued', ts: Date.now(),
    content: [{ type: 'text', text: String(data.text ?? '') }], images: Array.isArray(data.images) ? data.images : [] };
  live.items.push(m);
  return m;
}

// applyProcessing marks the user message with that msgSeq (else the oldest queued) working.
export function applyProcessing(live, data) {
  live.working = true;
  const users = live.items.filter((it) => it.role === 'user');
  const m = users.find((u) => data.msgSeq && u.msgSeq === data.msgSeq) || users.find((u) => u.state === 'queued');
  if (m) m.state = 'working';
}

// settle drops the live items the history now holds.
export function settle(live, history, { turnOver = false } = {}) {
  const uuids = new Set();
  const clientIds = new Set();
  for (const m of history.messages.values()) {
    if (m.cliUuid) uuids.add(m.cliUuid);
    if (m.clientId) clientIds.add(m.clientId);
  }
  live.items = live.items.filter((it) => {
    if (it.role === 'user') return !(it.clientId && clientIds.has(it.clientId)) && !(it.msgSeq && history.messages.has(it.msgSeq));
    if (it.role === 'assistant' && it.id && uuids.has(it.id)) return false;
    if (turnOver && !live.working && it.status !== 'streaming') return false;
    return true;
  });
  if (live.current && !live.items.includes(live.current)) live.current = null;
}

export const OUTBOX_LABELS = { offline: 'offline · will send', waiting: 'Waiting for agent', sending: 'sending' };

// historyRows gives the rows of the finished history, oldest first, with the compaction
// markers between them and the CLI's interrupt markers already turned into notices. It
// depends on the history alone, so a caller may keep it until the history changes.
// The last reply of each finished turn carries the turn's time (turnMs, from the message
// that started the turn to the reply's end): the history keeps no turn of its own.
export function historyRows(history) {
  const rows = [];
  const msgs = sortedMessages(history);
  const markers = sortedMarkers(history);
  let mi = 0;
  let asked = 0;
  msgs.forEach((m, i) => {
    while (mi < markers.length && (markers[mi].afterMsgSeq ?? 0) < m.msgSeq) rows.push({ kind: 'marker', key: `k${markers[mi].ts}`, marker: markers[mi++] });
    if (m.role === 'user') asked = m.ts || 0;
    const next = msgs[i + 1];
    const ended = next ? next.role === 'user' : !history.building;
    const end = m.tsDone || m.ts || 0;
    const message = m.role === 'assistant' && ended && asked && end > asked ? { ...m, turnMs: end - asked } : m;
    rows.push({ kind: 'message', key: `m${m.msgSeq}`, message });
  });
  while (mi < markers.length) rows.push({ kind: 'marker', key: `k${markers[mi].ts}`, marker: markers[mi++] });
  const clientIds = new Set();
  for (const m of msgs) if (m.clientId) clientIds.add(m.clientId);
  return Object.assign(markInterrupts(rows), { clientIds });
}

// composeView gives the rows to draw, oldest first: {kind: "message"|"marker"|"notice"|
// "compacting", ...}: the history's rows (base, when the caller kept them) followed by the
// live items, the message being built and the outbox. The row of the live message being
// built has "building": it may grow after the rows were made (Conversations.subscribeBuilding).
export function composeView(history, live, outboxRecords = [], outboxStatus = new Map(), base = historyRows(history)) {
  const rows = [];
  const shownClients = new Set(base.clientIds);
  const hasLiveAssistant = live.items.some((it) => it.role === 'assistant');
  for (const it of live.items) {
    if (it.role === 'marker') { rows.push({ kind: 'marker', key: it.key, marker: it.marker }); continue; }
    if (it.role === 'user') {
      if (it.clientId && shownClients.has(it.clientId)) continue;
      if (it.clientId) shownClients.add(it.clientId);
    }
    rows.push(it === live.current ? { kind: 'message', key: it.key, message: it, building: true } : { kind: 'message', key: it.key, message: it });
  }
  if (!hasLiveAssistant && history.building && typeof history.building === 'object') {
    rows.push({ kind: 'message', key: 'building', message: { ...history.building, status: 'streaming' } });
  }
  for (const r of outboxRecords) {
    if (shownClients.has(r.id)) continue;
    rows.push({ kind: 'message', key: `o${r.id}`, pending: outboxStatus.get(r.id) || 'offline', message: {
      role: 'user', status: 'complete', ts: r.createdAt, clientId: r.id,
      content: [{ type: 'text', text: r.text }], images: r.images || [],
    } });
  }
  if (live.compaction) rows.push({ kind: 'compacting', key: 'compacting', compaction: live.compaction });
  return markInterrupts(rows, base.slice());
}

// The Claude CLI records a stop as a user message of its own words, and answers the next
// turn's leftovers with a canned assistant line; neither is anyone's message.
const INTERRUPT = /^\[Request interrupted by user(?: for tool use)?\]$/;
const NO_RESPONSE = 'No response requested.';

function onlyText(m) {
  const blocks = Array.isArray(m.content) ? m.content : [];
  if (!blocks.length || blocks.some((b) => b.type !== 'text')) return null;
  return blocks.map((b) => b.text || '').join('').trim();
}

// markInterrupts turns the CLI's interrupt marker into a notice row, marks the reply it
// cut off as stopped and drops the canned answer; the rows are appended to out, whose last
// reply a marker among them may stop.
export function markInterrupts(rows, out = []) {
  for (const r of rows) {
    const m = r.kind === 'message' && !r.pending ? r.message : null;
    const text = m ? onlyText(m) : null;
    if (m && m.role === 'user' && text !== null && INTERRUPT.test(text)) {
      for (let i = out.length - 1; i >= 0; i--) {
        const prev = out[i];
        if (prev.kind !== 'message') continue;
        if (prev.message.role === 'assistant') out[i] = { ...prev, stopped: true };
        break;
      }
      out.push({ kind: 'notice', key: r.key, text: 'Interrupted by you' });
      continue;
    }
    if (m && m.role === 'assistant' && text === NO_RESPONSE && (!m.model || m.model === '<synthetic>')) continue;
    out.push(r);
  }
  return out;
}

// planFor is the plan an awaited plan request is about. The CLI asks with an empty input:
// the plan is in the input of the tool call it streamed (the one the request names, else
// the latest plan call).
export function planFor(request, rows) {
  const given = request?.toolInput?.plan;
  if (typeof given === 'string' && given !== '') return given;
  const wanted = request?.toolUseId || '';
  let latest = '';
  for (const r of rows) {
    for (const b of (r.kind === 'message' && Array.isArray(r.message.content)) ? r.message.content : []) {
      if (b.type !== 'tool_use' || !/^ExitPlanMode/.test(b.name || '') || typeof b.input?.plan !== 'string') continue;
      if (wanted && b.id === wanted) return b.input.plan;
      latest = b.input.plan;
    }
  }
  return latest;
}
