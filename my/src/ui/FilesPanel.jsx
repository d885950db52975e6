// The session's project: its files (browse and preview), the uncommitted diff, the
// commit log, and its Markdown documents.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useObjectUrl } from './objecturl.js';
import { Sheet } from './Sheet.jsx';
import { Markdown } from './Markdown.jsx';
import { Icon } from './icons.jsx';
import { formatBytes, looksBinary, relativeTime } from './format.js';
import { loadHighlighter } from './markdown.js';
import { sanitizeHTML } from './sanitize.js';
import { keyedLines, diffClass } from './diff_lines.js';

const TABS = [['files', 'Files'], ['diff', 'Changes'], ['log', 'History'], ['docs', 'Documents']];

export function FilesPanel({ actions, session, onClose }) {
  const [tab, setTab] = useState('files');
  // What the documents' Markdown needs, made once for the session, not at every draw.
  const ctx = useMemo(() => actions.messageCtx(session.id, session.agentId), [session.id, session.agentId]);
  return (
    <Sheet title={session.name || 'Project'} onClose={onClose} wide>
      <div class="tabs" role="tablist">
        {TABS.map(([id, label]) => <button type="button" key={id} role="tab" aria-selected={tab === id} class={tab === id ? 'on' : ''} onClick={() => setTab(id)}>{label}</button>)}
      </div>
      {tab === 'files' && <Files actions={actions} session={session} ctx={ctx} />}
      {tab === 'diff' && <Diff actions={actions} session={session} />}
      {tab === 'log' && <Log actions={actions} session={session} />}
      {tab === 'docs' && <Docs actions={actions} session={session} ctx={ctx} />}
    </Sheet>
  );
}

// Loaded loads what a tab shows (load, again when deps change) and shows "Loading…" or the
// error in its place until it has it; children draws what came. keep: children are drawn
// while loading too (the folder's path above its list), given {} until the answer.
function Loaded({ load, deps, keep = false, children }) {
  const state = useLoad(load, deps);
  return (
    <>
      {state.loading && <p class="muted">Loading…</p>}
      {state.error && <p class="error-text">{state.error}</p>}
      {(keep || (!state.loading && !state.error)) && children(state)}
    </>
  );
}

function useLoad(fn, deps) {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    let alive = true;
    setState({ loading: true });
    fn().then((r) => alive && setState({ loading: false, ...r }), (e) => alive && setState({ loading: false, error: String(e) }));
    return () => { alive = false; };
  }, deps);
  return state;
}

function Files({ actions, session, ctx }) {
  const [path, setPath] = useState('');
  const [file, setFile] = useState(null);
  if (file) return <FileView actions={actions} session={session} ctx={ctx} path={file} onBack={() => setFile(null)} />;
  const up = path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '';
  return (
    <div class="files">
      <div class="crumbs">
        <button type="button" class="link" onClick={() => setPath('')}>{session.project || 'project'}</button>
        {path && path.split('/').map((p, i, all) => <span key={i}> / <button type="button" class="link" onClick={() => setPath(all.slice(0, i + 1).join('/'))}>{p}</button></span>)}
      </div>
      <Loaded load={() => actions.list(session, path)} deps={[path]} keep>
        {(list) => {
          const entries = [...(list.entries || [])].sort((a, b) => (a.type === b.type ? a.name.localeCompare(b.name) : a.type === 'dir' ? -1 : 1));
          return (
            <>
              <ul class="file-list">
                {path && <li><button type="button" class="file-row" onClick={() => setPath(up)}><Icon name="back" size={16} /> ..</button></li>}
                {entries.map((e) => (
                  <li key={e.name}>
                    <button type="button" class="file-row" onClick={() => (e.type === 'dir' ? setPath(path ? `${path}/${e.name}` : e.name) : setFile(path ? `${path}/${e.name}` : e.name))}>
                      <Icon name={e.type === 'dir' ? 'folder' : 'file'} size={16} />
                      <span class="file-name">{e.name}</span>
                      {e.type !== 'dir' && <span class="muted small">{formatBytes(e.size)}</span>}
                    </button>
                  </li>
                ))}
              </ul>
              {list.entries && entries.length === 0 && <p class="muted">This folder is empty.</p>}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

// BackLink leads back to the list from what it opened: a long name is cut to one line (the
// whole of it is the tooltip) and leaves the chevron whole.
function BackLink({ label, onClick }) {
  return <button type="button" class="link back-link" title={label} onClick={onClick}><Icon name="back" size={14} /><span class="back-name">{label}</span></button>;
}

const IMAGE_EXT = /\.(png|jpe?g|gif|webp|bmp|ico|svg)$/i;
const PAGE_EXT = /\.html?$/i;
const TABLE_EXT = /\.(csv|tsv)$/i;

// FileView shows one file: an HTML page (a visualization too) through the session's signed
// view link in a sandboxed frame, a table for CSV and TSV, an image, Markdown, or source.
function FileView({ actions, session, ctx, path, onBack }) {
  const back = <BackLink label={path} onClick={onBack} />;
  if (PAGE_EXT.test(path)) return <div class="file-view">{back}<PageView actions={actions} session={session} path={path} /></div>;
  return <FileContent actions={actions} session={session} ctx={ctx} path={path} back={back} />;
}

function PageView({ actions, session, path }) {
  const state = useLoad(async () => {
    const r = await actions.pageLink(session);
    if (r.error) return r;
    // The page is of another origin, which the app's theme does not reach: it is asked for.
    const theme = document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light';
    return { url: `${r.url}${path.split('/').map(encodeURIComponent).join('/')}?theme=${theme}` };
  }, [session.id, path]);
  if (state.loading) return <p class="muted">Loading…</p>;
  if (state.error) return <p class="error-text">{state.error}</p>;
  return (
    <>
      <iframe class="view-frame" title={path} src={state.url} sandbox="allow-scripts allow-forms allow-popups allow-modals" referrerpolicy="no-referrer" />
      <button type="button" class="link" onClick={() => actions.openLink(new URL(state.url, window.location.href).href)}>Open in a new tab</button>
    </>
  );
}

function FileContent({ actions, session, ctx, path, back }) {
  const state = useLoad(async () => {
    const r = await actions.read(session, path, { image: IMAGE_EXT.test(path) && !/\.svg$/i.test(path) });
    if (r.error || r.image) return r;
    const { text, size } = r;
    if (looksBinary(text)) return { binary: size };
    if (TABLE_EXT.test(path)) return { text, table: (await import('../table/Table.jsx')).Table };
    return { text };
  }, [path]);
  const image = useObjectUrl(state.image || null);
  const md = /\.md$/i.test(path);
  return (
    <div class="file-view">
      {back}
      {state.loading && <p class="muted">Loading…</p>}
      {state.error && <p class="error-text">{state.error}</p>}
      {state.binary !== undefined && <p class="muted binary-file">This file cannot be previewed: it is not text ({formatBytes(state.binary)}).</p>}
      {image && <img class="preview-image" src={image} alt={path} />}
      {state.table && <state.table name={path} text={state.text} />}
      {state.text !== undefined && !state.table && (md ? <Markdown text={state.text} ctx={ctx} /> : <CodeView text={state.text} path={path} />)}
    </div>
  );
}

// CodeView draws a file's text at once, plain, in slices of lines that the browser lays out
// only near the screen; then it highlights one slice a task, from the top, so a long file
// neither waits for its colours nor holds the page while they are worked out. A slice ends
// at a blank line where one is near, so a comment or string seldom spans two.
function CodeView({ text, path }) {
  const slices = useMemo(() => codeSlices(text), [text]);
  const box = useRef(null);
  useEffect(() => {
    const pre = box.current;
    const ext = (path.match(/\.([\w]+)$/) || [])[1] || '';
    if (!pre || !ext || text.length > HIGHLIGHT_MAX) return undefined;
    let alive = true;
    loadHighlighter().then(async (hljs) => {
      if (!hljs.getLanguage(ext)) return;
      // The language's rules are made ready on first use: a task of its own.
      hljs.highlight('', { language: ext });
      const codes = [...pre.children];
      for (let i = 0; i < codes.length && alive; i++) {
        await nextTask();
        if (!alive) return;
        codes[i].innerHTML = sanitizeHTML(hljs.highlight(slices[i].text, { language: ext, ignoreIllegals: true }).value);
      }
      if (alive) pre.dataset.highlighted = '';
    }).catch(() => {});
    return () => { alive = false; };
  }, [slices]);
  return (
    <pre ref={box} class="code-view hljs" data-slices={slices.length}>
      {slices.map((sl, i) => <code key={i} class="code-slice" style={{ containIntrinsicSize: `auto ${sl.lines * 1.45}em` }}>{sl.text}</code>)}
    </pre>
  );
}

// A slice is highlighted in one task: 60 lines take a slow phone some 50 ms.
const SLICE_LINES = 60;
const HIGHLIGHT_MAX = 4_000_000;

// codeSlices cuts a text into slices of about SLICE_LINES lines, after a blank line where one
// is in the slice's last fifth.
export function codeSlices(text) {
  const lines = text.split('\n');
  const out = [];
  for (let at = 0; at < lines.length;) {
    let end = Math.min(lines.length, at + SLICE_LINES);
    if (end < lines.length) {
      for (let j = end; j > at + SLICE_LINES * 0.8; j--) if (lines[j - 1].trim() === '') { end = j; break; }
    }
    const part = lines.slice(at, end);
    out.push({ text: part.join('\n') + (end < lines.length ? '\n' : ''), lines: part.length });
    at = end;
  }
  return out;
}

// nextTask: a new task of the event loop, after what is waiting (input, a frame).
function nextTask() { return new Promise((r) => setTimeout(r, 0)); }

function Diff({ actions, session }) {
  return (
    <Loaded load={() => actions.diff(session)} deps={[session.id]}>
      {(state) => (
        <div>
          {state.branch && <p class="muted">Branch {state.branch}</p>}
          {!state.text ? <p class="muted">No uncommitted changes.</p> : (
            <pre class="diff-view">
              {keyedLines(state.text.split('\n')).map((l) => <div key={l.key} class={diffClass(l.text)}>{l.text || ' '}</div>)}
            </pre>
          )}
        </div>
      )}
    </Loaded>
  );
}

function Log({ actions, session }) {
  return (
    <Loaded load={() => actions.log(session)} deps={[session.id]}>
      {(state) => (
        <div>
          {state.branch && <p class="muted">Branch {state.branch}</p>}
          {state.commits.length === 0 && <p class="muted">No commits.</p>}
          <ul class="commits">
            {state.commits.map((c) => (
              <li key={c.hash}>
                <span class="commit-subject">{c.subject}</span>
                <span class="muted small"><code>{c.short}</code> · {c.author} · {relativeTime((c.ts || 0) * 1000)}{c.refs ? ` · ${c.refs}` : ''}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Loaded>
  );
}

function Docs({ actions, session, ctx }) {
  const [open, setOpen] = useState(null);
  if (open) return <div><BackLink label={open.path} onClick={() => setOpen(null)} /><Markdown text={open.content} ctx={ctx} /></div>;
  return (
    <Loaded load={() => actions.docs(session)} deps={[session.id]}>
      {(state) => (
        <ul class="file-list">
          {state.docs.length === 0 && <li class="muted">No Markdown documents.</li>}
          {state.docs.map((d) => <li key={d.path}><button type="button" class="file-row" onClick={() => setOpen(d)}><Icon name="file" size={16} /><span class="file-name">{d.path}</span></button></li>)}
        </ul>
      )}
    </Loaded>
  );
}
