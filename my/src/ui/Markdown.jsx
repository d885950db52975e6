// Markdown text as sanitised HTML; once the text is final its code is highlighted, its
// diagrams drawn, and shared-build install links shown as cards.
import { render } from 'preact';
import { useEffect, useRef, useMemo } from 'preact/hooks';
import { markdownToHTML, enhance } from './markdown.js';
import { parseBuildLink } from '../data/buildlink.js';
import { BuildCard } from './BuildCard.jsx';

export function Markdown({ text, final = true, ctx }) {
  const ref = useRef(null);
  const html = useMemo(() => markdownToHTML(text), [text]);
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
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
  return <div class="md" ref={ref} dangerouslySetInnerHTML={{ __html: html }} />;
}
