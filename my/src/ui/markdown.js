// Markdown to sanitised HTML, and the enhancements applied once it is in the page: code
// highlighting and diagrams. The Markdown parser, the highlighter and the diagram renderer
// are separate files loaded when first needed (the parser right after the first paint), so
// the page's first paint does not wait for them.
import { sanitizeHTML, sanitizeSVG } from './sanitize.js';
import { plainMarkup, plainParagraphHTML } from './plain_markup.js';

let marked = null;
let markedPromise = null;
export function loadMarkdown() {
  if (!markedPromise) {
    markedPromise = import('marked').then((m) => {
      m.marked.setOptions({ gfm: true, breaks: false });
      marked = m.marked;
      return marked;
    }, (e) => { markedPromise = null; throw e; });
  }
  return markedPromise;
}

export function markdownLoaded() { return !!marked; }

// markdownToHTML gives null while the parser is not loaded yet (loadMarkdown()).
export function markdownToHTML(text) {
  if (!marked) return null;
  const plain = plainParagraphHTML(text);
  if (plain !== null) return plain;
  let html;
  try { html = marked.parse(String(text ?? ''), { async: false }); } catch { html = escapeHTML(String(text ?? '')); }
  return plainMarkup(html) ? html : sanitizeHTML(html);
}

export function escapeHTML(s) {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// The highlighter with the languages a coding session mostly shows; others stay plain.
let hljsPromise = null;
export function loadHighlighter() {
  if (!hljsPromise) {
    hljsPromise = Promise.all([
      import('highlight.js/lib/core'),
      import('highlight.js/lib/languages/javascript'), import('highlight.js/lib/languages/typescript'),
      import('highlight.js/lib/languages/python'), import('highlight.js/lib/languages/bash'),
      import('highlight.js/lib/languages/json'), import('highlight.js/lib/languages/css'),
      import('highlight.js/lib/languages/xml'), import('highlight.js/lib/languages/go'),
      import('highlight.js/lib/languages/rust'), import('highlight.js/lib/languages/cpp'),
      import('highlight.js/lib/languages/java'), import('highlight.js/lib/languages/diff'),
      import('highlight.js/lib/languages/yaml'), import('highlight.js/lib/languages/sql'),
      import('highlight.js/lib/languages/markdown'),
    ]).then(([core, ...langs]) => {
      const hljs = core.default || core;
      const names = ['javascript', 'typescript', 'python', 'bash', 'json', 'css', 'xml', 'go', 'rust', 'cpp', 'java', 'diff', 'yaml', 'sql', 'markdown'];
      langs.forEach((l, i) => hljs.registerLanguage(names[i], l.default || l));
      hljs.registerAliases(['js', 'jsx', 'mjs'], { languageName: 'javascript' });
      hljs.registerAliases(['ts', 'tsx'], { languageName: 'typescript' });
      hljs.registerAliases(['sh', 'shell', 'zsh', 'console'], { languageName: 'bash' });
      hljs.registerAliases(['html', 'svg'], { languageName: 'xml' });
      hljs.registerAliases(['py'], { languageName: 'python' });
      hljs.registerAliases(['rs'], { languageName: 'rust' });
      hljs.registerAliases(['c', 'h', 'hpp', 'cc'], { languageName: 'cpp' });
      hljs.registerAliases(['yml'], { languageName: 'yaml' });
      hljs.registerAliases(['md'], { languageName: 'markdown' });
      return hljs;
    });
  }
  return hljsPromise;
}

// Diagrams: the served tree carries mermaid.min.js beside the pages; it is loaded the
// first time a diagram is shown, with strict security (no scripts, no HTML labels).
let mermaidPromise = null;
function loadMermaid() {
  if (!mermaidPromise) {
    mermaidPromise = new Promise((resolve, reject) => {
      if (window.mermaid) { resolve(window.mermaid); return; }
      const s = document.createElement('script');
      s.src = 'mermaid.min.js';
      s.onload = () => (window.mermaid ? resolve(window.mermaid) : reject(new Error('mermaid missing')));
      s.onerror = () => { mermaidPromise = null; reject(new Error('mermaid not loaded')); };
      document.head.appendChild(s);
    }).then((mermaid) => {
      const dark = document.documentElement.dataset.theme === 'dark';
      // Labels as SVG text: HTML labels would not survive the SVG sanitiser.
      mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: dark ? 'dark' : 'default', htmlLabels: false, flowchart: { htmlLabels: false } });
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

// Diagrams are drawn one at a time: mermaid's renderer does not take overlapping calls.
let diagramQueue = Promise.resolve();

function renderDiagram(code) {
  const pre = code.parentElement;
  const src = code.textContent;
  diagramQueue = diagramQueue.then(() => loadMermaid()).then(async (mermaid) => {
    if (!pre.isConnected) return;
    const id = `vantle-diagram-${++diagramCount}`;
    const { svg } = await mermaid.render(id, src);
    if (!pre.isConnected) return;
    const box = document.createElement('div');
    box.className = 'diagram';
    box.innerHTML = sanitizeSVG(svg);
    pre.replaceWith(box);
  }).catch(() => { pre.classList.add('diagram-failed'); });
}
