// The web app's entry point (js/bundle.js): start the controller and draw the page into #app.
import { render } from 'preact';
import { Controller } from './controller.js';
import { App } from '../ui/App.jsx';

const app = new Controller(window);
window.__vantleApp = app;
render(<App app={app} />, document.getElementById('app'));
app.start().catch((e) => console.error('[vantle] start failed', e));
