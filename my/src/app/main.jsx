// The web app's entry point (js/bundle.js): start the page's stores and draw it into #app.
// The look is set before the first draw so the page is styled once; the Markdown parser is
// fetched after it. The marks let the speed benchmark see where the first paint's time goes.
import { render } from 'preact';
import { Page } from './page.js';
import { App } from '../ui/App.jsx';
import { applyLook } from '../ui/Settings.jsx';
import { loadMarkdown } from '../ui/markdown.js';

performance.mark?.('vantle:script');
const page = new Page(window);
window.__vantleApp = page;
applyLook(page.prefs);
render(<App page={page} />, document.getElementById('app'));
performance.mark?.('vantle:drawn');
loadMarkdown().catch((e) => console.warn('[vantle] Markdown parser not loaded', e));
page.start().catch((e) => console.error('[vantle] start failed', e));
