// A shared-build install link shown as a card with the build's name, version, minimum
// system and size, read from its encrypted metadata (ctx.buildMeta).
import { useEffect, useState } from 'preact/hooks';
import { directBuildUrl } from '../data/buildlink.js';
import { formatBytes } from './format.js';

export function BuildCard({ link, ctx }) {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    let alive = true;
    ctx.buildMeta(link).then((r) => alive && setState(r));
    return () => { alive = false; };
  }, [link.id]);
  const href = `${link.origin}/b/${link.id}#${link.key}`;
  const open = (e) => {
    e.preventDefault();
    const meta = state.meta || null;
    const android = /Android/i.test(navigator.userAgent);
    if (ctx?.bridge) {
      ctx.bridge.request('openBuild', { url: href, origin: link.origin, id: link.id, key: link.key, meta, expires: state.expires || '' })
        .catch(() => window.open(href, '_blank', 'noopener'));
    } else if (android && meta && /\.apk$/i.test(meta.filename || '')) {
      window.open(directBuildUrl(link, meta), '_blank', 'noopener');
    } else {
      window.open(href, '_blank', 'noopener');
    }
  };
  const m = state.meta || {};
  return (
    <a class="build-card" href={href} target="_blank" rel="noopener noreferrer" onClick={open}>
      <span class="build-icon" aria-hidden="true">⬇</span>
      <span class="build-body">
        {state.loading ? <span class="muted">Loading build…</span>
          : state.ok ? (
            <span>
              <strong>{m.name || m.filename || 'Build'}</strong>
              <span class="muted"> {[m.version || m.versionName, m.minOS && `min ${m.minOS}`, m.size && formatBytes(m.size)].filter(Boolean).join(' · ')}</span>
              {state.expires && <span class="muted small"> · expires {new Date(state.expires).toLocaleString()}</span>}
            </span>
          ) : <span class="muted">{state.error}</span>}
      </span>
    </a>
  );
}
