// The web app's entry point (js/bundle.js): start the controller and draw the page into #app.
// The look is set before the first draw so the page is styled once; the Markdown parser is
// fetched after it. The marks let the speed benchmark see where the first paint's time goes.
import { render } from 'preact';
import { Controller } from './controller.js';
import { App } from '../ui/App.jsx';
import { applyLook } from '../ui/Settings.jsx';
import { loadMarkdown } from '../ui/markdown.js';

performance.mark?.('vantle:script');
const app = new Controller(window);
window.__vantleApp = app;
applyLook(app.prefs);
render(<App app={app} />, document.getElementById('app'));
performance.mark?.('vantle:drawn');
loadMarkdown().catch((e) => console.warn('[vantle] Markdown parser not loaded', e));
app.start().catch((e) => console.error('[vantle] start failed', e));
