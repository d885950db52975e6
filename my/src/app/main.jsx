// The web app's entry point (js/bundle.js): start the controller and draw the page into #app.
// The marks let the speed benchmark see where the first paint's time goes.
import { render } from 'preact';
import { Controller } from './controller.js';
import { App } from '../ui/App.jsx';

performance.mark?.('vantle:script');
const app = new Controller(window);
window.__vantleApp = app;
render(<App app={app} />, document.getElementById('app'));
performance.mark?.('vantle:drawn');
app.start().catch((e) => console.error('[vantle] start failed', e));
