// A reply's Markdown while it streams: its blocks are drawn one by one, so a delta parses
// and redraws only the block it grows; the blocks before it are left alone. Code is
// highlighted and diagrams drawn once the reply is final (Markdown.jsx).
import { memo } from './memo.js';
import { useEffect, useState } from 'preact/hooks';
import { markdownToHTML, loadMarkdown, markdownLoaded } from './markdown.js';
import { splitBlocks } from './blocks.js';

const Piece = memo(function Piece({ text, ready }) {
  const html = ready ? markdownToHTML(text) : null;
  if (html === null) return <div class="md-piece plain">{text}</div>;
  return <div class="md-piece" dangerouslySetInnerHTML={{ __html: html }} />;
});

export function StreamingMarkdown({ text }) {
  const [ready, setReady] = useState(markdownLoaded());
  useEffect(() => {
    if (ready) return undefined;
    let live = true;
    loadMarkdown().then(() => live && setReady(true), () => {});
    return () => { live = false; };
  }, []);
  // A block's trailing blank lines are the next block's start: without them a finished
  // block's text stays the same as the reply grows, and it is not parsed again.
  return <div class="md">{splitBlocks(text).map((b, i) => <Piece key={i} text={b.replace(/\s+$/, '')} ready={ready} />)}</div>;
}
