// One row of a conversation: a user or assistant message with its text, thinking, tool
// calls, results and images; a compaction marker; the running compaction notice. Used by
// the app and by the embedded message view. ctx: {sessionId, mediaUrl(path), bridge,
// buildMeta(link) (a shared build's details)}.
import { memo } from './memo.js';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Markdown } from './Markdown.jsx';
import { StreamingMarkdown } from './StreamingMarkdown.jsx';
import { footerText, formatDuration, formatTokens } from './format.js';
import { OUTBOX_LABELS } from '../data/live.js';
import { useObjectUrl } from './objecturl.js';
import { paced } from './paced.js';
import { questionAnswers } from './questions.js';
import { keyedLines } from './diff_lines.js';

const STATE_LABELS = { queued: 'queued', working: 'working' };
// The message being built is drawn at most every MIN_GAP while it grows: 20 redraws a
// second keep streamed text fluid, and each costs a phone's main thread a frame's work.
const MIN_GAP = 50;

function textOf(blocks) {
  return (blocks || []).filter((b) => b && b.type === 'text').map((b) => b.text || '').join('\n');
}

function imageSrc(ctx, img) {
  if (img.blobId) return ctx.mediaUrl(`/v2/sessions/${encodeURIComponent(ctx.sessionId)}/blobs/${encodeURIComponent(img.blobId)}`);
  if (img.data && img.mediaType) return `data:${img.mediaType};base64,${img.data}`;
  if (typeof img.url === 'string') {
    if (img.url.startsWith('/uploads/')) return ctx.mediaUrl(`/v2/sessions/${encodeURIComponent(ctx.sessionId)}${img.url}`);
    if (img.url.startsWith('/v2/') || img.url.startsWith('/api/')) return img.url.includes('token=') ? img.url : ctx.mediaUrl(img.url);
  }
  return '';
}

// Thumb draws one image of a user message; one kept in the browser (a Blob) gets an
// object address for as long as it is shown.
function Thumb({ ctx, img }) {
  const blobUrl = useObjectUrl(img.isImage === false ? null : img.data);
  const src = img.isImage === false ? '' : blobUrl || imageSrc(ctx, img);
  const name = img.filename || img.name;
  return src ? <img src={src} alt={name || 'image'} loading="lazy" /> : <span class="file-chip">{name || 'file'}</span>;
}

// A row is drawn again only when its message (or marker, notice) is another object: the
// reducer gives a changed message a new identity and keeps the others, so while a reply
// streams only the message being built is drawn again.
export const Row = memo(function Row({ row, ctx }) {
  if (row.kind === 'marker') return <Marker marker={row.marker} />;
  if (row.kind === 'notice') return <div class="notice-row interrupt" role="note">{row.text}</div>;
  if (row.kind === 'compacting') return <div class="notice-row compacting"><span class="spinner" />Compacting context{row.compaction.preTokens ? ` · ${formatTokens(row.compaction.preTokens)} tokens` : ''}</div>;
  if (row.building && ctx.building) return <Building row={row} ctx={ctx} />;
  return <MessageView message={row.message} pending={row.pending} stopped={row.stopped} ctx={ctx} />;
}, (a, b) => a.row.kind === b.row.kind && a.row.message === b.row.message && a.row.building === b.row.building
  && a.row.marker === b.row.marker && a.row.pending === b.row.pending && a.row.stopped === b.row.stopped && a.row.text === b.row.text);

// Building draws the message being built as it is now, and again as it grows (ctx.building),
// at most once an animation frame and paced by its cost (paced.js): the conversation around
// it, the rows above it and their heights are left alone, so a streamed delta costs the same
// however long the history.
function Building({ row, ctx }) {
  const [, setN] = useState(0);
  const drawn = useRef(null);
  const m = ctx.building.message(row.key) || row.message;
  drawn.current = m;
  useEffect(() => {
    const redraw = paced(() => { if (ctx.building.message(row.key) !== drawn.current) setN((n) => n + 1); }, { minGap: MIN_GAP });
    const off = ctx.building.subscribe(() => redraw.request());
    return () => { off(); redraw.cancel(); };
  }, [ctx, row.key]);
  return <MessageView message={m} pending={row.pending} stopped={row.stopped} ctx={ctx} />;
}

export function Marker({ marker }) {
  if (marker.kind === 'model_refusal') {
    return <div class="marker"><span>Model fallback{marker.originalModel ? `: ${marker.originalModel} → ${marker.fallbackModel || ''}` : ''}</span></div>;
  }
  const parts = ['Context compacted'];
  if (marker.preTokens) parts.push(`${formatTokens(marker.preTokens)} → ${formatTokens(marker.postTokens || 0)} tokens`);
  if (marker.durationMs) parts.push(formatDuration(marker.durationMs));
  return <div class="marker"><span>{parts.join(' · ')}</span></div>;
}

export function MessageView({ message: m, pending, stopped, ctx }) {
  if (m.role === 'user') return <UserMessage m={m} pending={pending} ctx={ctx} />;
  if (m.role === 'error') return <div class="msg error-msg" role="alert"><strong>Error</strong> {textOf(m.content)}</div>;
  const streaming = m.status === 'streaming';
  return (
    <div class={`msg assistant${streaming ? ' streaming' : ''}${m.status === 'interrupted' ? ' interrupted' : ''}`}>
      {(m.content || []).map((b, i) => <Block key={i} b={b} ctx={ctx} streaming={streaming} />)}
      {streaming && !(m.content || []).length && <div class="typing"><span /><span /><span /></div>}
      <Footer m={m} stopped={stopped} />
    </div>
  );
}

function Footer({ m, stopped }) {
  const text = footerText(m, { stopped });
  return text ? <div class="msg-footer">{text}</div> : null;
}

function UserMessage({ m, pending, ctx }) {
  const text = textOf(m.content);
  const images = [...(m.images || []), ...(m.content || []).filter((b) => b.type === 'image')];
  const label = pending ? (OUTBOX_LABELS[pending] || pending) : STATE_LABELS[m.state] || '';
  const origin = m.origin && m.origin !== '' ? m.origin : '';
  if (m.isCompactSummary) return <details class="msg summary"><summary>Conversation summary</summary><pre class="wrap">{text}</pre></details>;
  if (origin === 'task-notification') return <div class="notice-row">{text.slice(0, 200)}</div>;
  return (
    <div class={`msg user${pending ? ' pending' : ''}`}>
      <div class="bubble">
        {m.command && <div class="command">{m.command}</div>}
        {images.length > 0 && (
          <div class="images">
            {images.map((img, i) => <Thumb key={i} ctx={ctx} img={img} />)}
          </div>
        )}
        {text && <div class="user-text">{text}</div>}
      </div>
      {label && <div class={`msg-state state-${pending || m.state}`}>{label}</div>}
    </div>
  );
}

function Block({ b, ctx, streaming }) {
  if (!b || typeof b !== 'object') return null;
  switch (b.type) {
    case 'text':
      if (!b.text) return null;
      return streaming ? <StreamingMarkdown text={b.text} /> : <Markdown text={b.text} ctx={ctx} />;
    case 'thinking':
      return b.text ? <Thinking text={b.text} live={b.streaming} /> : null;
    case 'tool_use':
      return <ToolCall b={b} ctx={ctx} />;
    case 'image': {
      const src = imageSrc(ctx, b);
      return src ? <img class="msg-image" src={src} alt="image" loading="lazy" /> : null;
    }
    default:
      return null;
  }
}

function Thinking({ text, live }) {
  return (
    <details class="thinking" open={live}>
      <summary>{live ? 'Thinking…' : 'Thought'}</summary>
      <div class="thinking-text">{text}</div>
    </details>
  );
}

// toolSummary is the one line a tool call is known by.
export function toolSummary(name, input) {
  const i = input && typeof input === 'object' ? input : {};
  switch (name) {
    case 'Bash': return i.command || '';
    case 'Read': case 'Write': case 'Edit': case 'MultiEdit': case 'NotebookEdit': return i.file_path || i.notebook_path || '';
    case 'Glob': case 'Grep': return [i.pattern, i.path].filter(Boolean).join(' in ');
    case 'WebFetch': return i.url || '';
    case 'WebSearch': return i.query || '';
    case 'Task': case 'Agent': return i.description || '';
    case 'TodoWrite': return `${(i.todos || []).length} items`;
    default: {
      const first = Object.values(i).find((v) => typeof v === 'string');
      return first ? first.slice(0, 120) : '';
    }
  }
}

function ToolCall({ b, ctx }) {
  const [open, setOpen] = useState(false);
  const input = b.input && typeof b.input === 'object' ? b.input : {};
  if (b.name === 'TodoWrite' && Array.isArray(input.todos)) return <Todos todos={input.todos} />;
  if (b.name === 'EnterPlanMode') return <div class="notice-row">Planning…</div>;
  const result = b.result;
  if (b.name === 'AskUserQuestion' && Array.isArray(input.questions)) return <QuestionCard input={input} result={result} />;
  const running = !result && !b.streaming;
  const resultText = result ? textOf(result.content) : '';
  const resultImages = result ? (result.content || []).filter((c) => c.type === 'image') : [];
  return (
    <div class={`tool${result?.isError ? ' tool-error' : ''}`}>
      <button type="button" class="tool-head" aria-expanded={open} onClick={(e) => { ctx.hold?.(e.currentTarget); setOpen(!open); }}>
        <span class={`tool-dot${running ? ' running' : ''}${result?.isError ? ' failed' : result ? ' done' : ''}`} />
        <span class="tool-name">{b.name}</span>
        <span class="tool-summary">{toolSummary(b.name, input)}</span>
      </button>
      {open && (
        <div class="tool-body">
          <ToolInput name={b.name} input={input} />
          {resultText && <pre class="tool-result">{clip(resultText)}</pre>}
          {resultImages.map((img, i) => <img key={i} class="msg-image" src={imageSrc(ctx, img)} alt="tool result" />)}
        </div>
      )}
      {!open && !result && b.progress?.output && <pre class="tool-progress">{tail(b.progress.output)}</pre>}
    </div>
  );
}

// QuestionCard: a question the model asked, with the answer chosen (or what became of it).
function QuestionCard({ input, result }) {
  const asked = questionAnswers(input, result ? textOf(result.content) : '');
  const none = result ? (result.isError ? 'Not answered' : 'Answered') : 'Waiting for an answer';
  return (
    <div class="tool question-card">
      {asked.map((q, i) => (
        <div key={i} class="question-line">
          <div class="question-asked">{q.header && <span class="chip">{q.header}</span>}{q.question}</div>
          <div class={`question-answer${q.answer ? '' : ' muted'}`}>{q.answer || none}</div>
        </div>
      ))}
    </div>
  );
}

function ToolInput({ name, input }) {
  if (name === 'Bash') return <pre class="tool-input">$ {input.command}</pre>;
  if (name === 'Edit' && (input.old_string !== undefined || input.new_string !== undefined)) {
    return (
      <pre class="tool-input diff">
        {keyedLines(String(input.old_string ?? '').split('\n')).map((l) => <div key={`o${l.key}`} class="del">- {l.text}</div>)}
        {keyedLines(String(input.new_string ?? '').split('\n')).map((l) => <div key={`n${l.key}`} class="add">+ {l.text}</div>)}
      </pre>
    );
  }
  if (name === 'Write' && typeof input.content === 'string') return <pre class="tool-input">{clip(input.content)}</pre>;
  const json = JSON.stringify(input, null, 2);
  return json && json !== '{}' ? <pre class="tool-input">{clip(json)}</pre> : null;
}

function Todos({ todos }) {
  return (
    <ul class="todos">
      {todos.map((t, i) => (
        <li key={i} class={`todo ${t.status}`}>
          <span class="todo-box">{t.status === 'completed' ? '✓' : t.status === 'in_progress' ? '◐' : ''}</span>
          <span>{t.status === 'in_progress' ? (t.activeForm || t.content) : t.content}</span>
        </li>
      ))}
    </ul>
  );
}

const CLIP = 20000;
function clip(s) { return s.length > CLIP ? `${s.slice(0, CLIP)}\n… ${s.length - CLIP} more characters` : s; }
function tail(s) { const lines = s.split('\n'); return lines.slice(-6).join('\n'); }

