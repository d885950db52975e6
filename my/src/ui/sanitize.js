// Every piece of HTML the page shows from the agent, a CLI or a file goes through here:
// DOMPurify removes scripts, handlers and unsafe addresses; links open in a new context
// without access to this page.
import DOMPurify from 'dompurify';

let hooked = false;
function purifier() {
  if (!hooked) {
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    hooked = true;
  }
  return DOMPurify;
}

export function sanitizeHTML(html) {
  return purifier().sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select'] });
}

export function sanitizeSVG(svg) {
  return purifier().sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
}
