// Every piece of HTML the page shows from the agent, a CLI or a file goes through here:
// DOMPurify removes scripts, handlers and unsafe addresses; links open in a new context
// without access to this page.
import DOMPurify from 'dompurify';

// One purifier for each kind, its settings given once: settings passed with every call are
// parsed again each time, and a streamed reply is sanitised at every frame.
const purifiers = {};
function purifier(kind, config) {
  if (!purifiers[kind]) {
    const p = DOMPurify(window);
    p.setConfig(config);
    p.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    purifiers[kind] = p;
  }
  return purifiers[kind];
}

// HTML is parsed into a box of one inert document (no browsing context: nothing in it
// runs or loads) and cleaned there in place: cleaning a string makes a whole new document
// for each call, most of the cost of a streamed reply's every frame.
let inert = null;
export function sanitizeHTML(html) {
  const p = purifier('html', { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'], IN_PLACE: true });
  inert = inert || document.implementation.createHTMLDocument('');
  const box = inert.createElement('div');
  box.innerHTML = String(html ?? '');
  p.sanitize(box);
  return box.innerHTML;
}

export function sanitizeSVG(svg) {
  return purifier('svg', { USE_PROFILES: { svg: true, svgFilters: true } }).sanitize(svg);
}
