// Markdown to sanitised HTML, and the enhancements applied once it is in the page: code
// highlighting and diagrams, both loaded the first time they are needed.
import { marked } from 'marked';
import { sanitizeHTML, sanitizeSVG } from './sanitize.js';

marked.setOptions({ gfm: true, breaks: false });

export function markdownToHTML(text) {
  let html;
  try { html = marked.parse(String(text ?? ''), { async: false }); } catch { html = escapeHTML(String(text ?? '')); }
  return sanitizeHTML(html);
}

export function escapeHTML(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

let hljsPromise = null;
export function loadHighlighter() {
  if (!hljsPromise) hljsPromise = import('highlight.js/lib/common').then((m) => m.default || m);
  return hljsPromise;
}

let mermaidPromise = null;
function loadMermaid() {
  if (!mermaidPromise) {
    mermaidPromise = import('mermaid').then((m) => {
      const mermaid = m.default || m;
      const dark = document.documentElement.dataset.theme === 'dark';
      mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: dark ? 'dark' : 'default' });
      return mermaid;
    });
  }
  return mermaidPromise;
}

let diagramCount = 0;

// enhance highlights the code blocks and draws the diagrams below root; streaming text is
// left plain until its message is complete.
export function enhance(root, { final = true } = {}) {
  if (!root || !final) return;
  const codes = root.querySelectorAll('pre > code');
  const plain = [];
  for (const code of codes) {
    if (code.dataset.done) continue;
    code.dataset.done = '1';
    const lang = (code.className.match(/language-([\w-]+)/) || [])[1] || '';
    if (lang === 'mermaid') { renderDiagram(code); continue; }
    plain.push([code, lang]);
  }
  if (plain.length) {
    loadHighlighter().then((hljs) => {
      for (const [code, lang] of plain) {
        if (!code.isConnected) continue;
        try {
          const r = lang && hljs.getLanguage(lang) ? hljs.highlight(code.textContent, { language: lang }) : hljs.highlightAuto(code.textContent);
          code.innerHTML = sanitizeHTML(r.value);
          code.classList.add('hljs');
        } catch { /* left plain */ }
      }
    }).catch(() => {});
  }
}

function renderDiagram(code) {
  const pre = code.parentElement;
  const src = code.textContent;
  loadMermaid().then(async (mermaid) => {
    const id = `vantle-diagram-${++diagramCount}`;
    const { svg } = await mermaid.render(id, src);
    if (!pre.isConnected) return;
    const box = document.createElement('div');
    box.className = 'diagram';
    box.innerHTML = sanitizeSVG(svg);
    pre.replaceWith(box);
  }).catch(() => { pre.classList.add('diagram-failed'); });
}
