// The embedded message view (js/embed.bundle.js): draws one conversation message with the
// app's own renderer. The host hands the message in as window.__VANTLE_EMBED__ before the
// script runs, or later through window.vantleEmbed.render(data) or a window message
// {type: "vantle:message", ...}; data is {message, sessionId, token?, agentId?}.
import { render } from 'preact';
import { MessageView } from '../ui/MessageView.jsx';
import { applyLook } from '../ui/Settings.jsx';
import { Prefs } from '../data/storage.js';
import { fetchBuildMeta } from '../data/buildlink.js';

const root = document.getElementById('app');

function mediaUrlFor(data) {
  return (path) => {
    const q = new URLSearchParams();
    if (data.agentId) q.set('agentId', data.agentId);
    const token = data.token || (typeof window.__VANTLE_TOKEN__ === 'string' && !window.__VANTLE_TOKEN__.includes('<!--') ? window.__VANTLE_TOKEN__ : '');
    if (token) q.set('token', token);
    const s = q.toString();
    return s ? `${path}${path.includes('?') ? '&' : '?'}${s}` : path;
  };
}

function show(data) {
  if (!data || typeof data !== 'object' || !data.message || typeof data.message !== 'object') return;
  const ctx = { sessionId: String(data.sessionId || ''), mediaUrl: mediaUrlFor(data), bridge: null, buildMeta: (link) => fetchBuildMeta(link, window.fetch.bind(window)) };
  render(<div class="embed"><MessageView message={data.message} ctx={ctx} /></div>, root);
}

applyLook(new Prefs(window.localStorage));
window.vantleEmbed = { render: show };
window.addEventListener('message', (e) => {
  if (e.source !== window.parent && e.source !== window) return;
  const d = typeof e.data === 'string' ? safeParse(e.data) : e.data;
  if (d && d.type === 'vantle:message') show(d);
});
if (window.__VANTLE_EMBED__) show(window.__VANTLE_EMBED__);

function safeParse(s) { try { return JSON.parse(s); } catch { return null; } }
