// Markdown text as sanitised HTML; once the text is final its code is highlighted, its
// diagrams drawn, and shared-build install links shown as cards. Until the parser has
// loaded the text shows as plain text.
import { render } from 'preact';
import { useEffect, useRef, useMemo, useState } from 'preact/hooks';
import { markdownToHTML, enhance, loadMarkdown } from './markdown.js';
import { parseBuildLink } from '../data/buildlink.js';
import { BuildCard } from './BuildCard.jsx';

export function Markdown({ text, final = true, ctx }) {
  const ref = useRef(null);
  const [loaded, setLoaded] = useState(0);
  const html = useMemo(() => markdownToHTML(text), [text, loaded]);
  useEffect(() => {
    if (html !== null) return undefined;
    let live = true;
    loadMarkdown().then(() => live && setLoaded((n) => n + 1), () => {});
    return () => { live = false; };
  }, [html === null]);
  useEffect(() => {
    const root = ref.current;
    if (!root || html === null) return;
    enhance(root, { final });
    if (!final) return;
    for (const a of root.querySelectorAll('a[href]')) {
      const link = parseBuildLink(a.getAttribute('href'));
      if (!link || a.dataset.card) continue;
      a.dataset.card = '1';
      const box = document.createElement('div');
      a.after(box);
      render(<BuildCard link={link} ctx={ctx} />, box);
    }
  }, [html, final]);
  if (html === null) return <div key="plain" class="md plain" ref={ref}>{String(text ?? '')}</div>;
  return <div key="html" class="md" ref={ref} dangerouslySetInnerHTML={{ __html: html }} />;
}
