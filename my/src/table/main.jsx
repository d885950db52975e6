// The CSV/TSV viewer (js/table.bundle.js): the file as a sortable, filterable table. The
// text comes from window.__VANTLE_TABLE__ ({text, name}) or from a same-origin path in the
// "src" query parameter.
import { render } from 'preact';
import { Table } from './Table.jsx';
import { applyLook } from '../ui/Settings.jsx';
import { Prefs } from '../data/storage.js';

async function main() {
  applyLook(new Prefs(window.localStorage));
  const root = document.getElementById('app');
  const given = window.__VANTLE_TABLE__;
  if (given && typeof given.text === 'string') { render(<Table name={given.name || ''} text={given.text} />, root); return; }
  const src = new URLSearchParams(location.search).get('src') || '';
  if (!src.startsWith('/') || src.startsWith('//')) { render(<p class="muted">No table to show.</p>, root); return; }
  try {
    const r = await fetch(src, { credentials: 'same-origin' });
    if (!r.ok) throw new Error(String(r.status));
    render(<Table name={src} text={await r.text()} />, root);
  } catch (e) {
    render(<p class="error-text">Could not load the table ({e.message}).</p>, root);
  }
}

main();
