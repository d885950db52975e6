// A reply's Markdown while it streams: its blocks are drawn one by one, so a delta parses
// and redraws only the block it grows; the blocks before it are left alone. They stand in
// boxes of CHUNK blocks, so a redraw compares and lays out the few boxes and the blocks of
// the last one, not every block of a long reply. Code is highlighted and diagrams drawn once
// the reply is final (Markdown.jsx).
import { memo } from './memo.js';
import { useEffect, useRef, useState } from 'preact/hooks';
import { markdownToHTML, loadMarkdown, markdownLoaded } from './markdown.js';
import { growBlocks } from './blocks.js';
import { plainParagraph } from './plain_markup.js';

const CHUNK = 16;

// A plain paragraph is made as the element the parser's HTML would give, without the
// parser and without parsing HTML into the page: most blocks of prose are such.
const Piece = memo(function Piece({ text, ready }) {
  if (ready && plainParagraph(text)) return <div class="md-piece"><p>{text}</p></div>;
  const html = ready ? markdownToHTML(text) : null;
  if (html === null) return <div class="md-piece plain">{text}</div>;
  return <div class="md-piece" dangerouslySetInnerHTML={{ __html: html }} />;
});

// A block's trailing blank lines are the next block's start: without them a finished
// block's text stays the same as the reply grows, and it is not parsed again.
const Chunk = memo(function Chunk({ blocks, ready }) {
  return <div class="md-chunk">{blocks.map((b, i) => <Piece key={i} text={b.replace(/\s+$/, '')} ready={ready} />)}</div>;
});

export function StreamingMarkdown({ text }) {
  const [ready, setReady] = useState(markdownLoaded());
  useEffect(() => {
    if (ready) return undefined;
    let live = true;
    loadMarkdown().then(() => live && setReady(true), () => {});
    return () => { live = false; };
  }, []);
  // The last split, and the chunks drawn from it: a chunk whose blocks are the same keeps
  // its array, so it is not drawn again.
  const last = useRef({ split: null, chunks: [] });
  const split = growBlocks(last.current.split, text);
  const chunks = [];
  for (let i = 0; i < split.blocks.length; i += CHUNK) {
    const part = split.blocks.slice(i, i + CHUNK);
    const old = last.current.chunks[chunks.length];
    chunks.push(old && old.length === part.length && old.every((b, j) => b === part[j]) ? old : part);
  }
  last.current = { split, chunks };
  return <div class="md">{chunks.map((c, i) => <Chunk key={i} blocks={c} ready={ready} />)}</div>;
}
