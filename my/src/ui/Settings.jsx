// The page's settings (theme, text size, sounds, the local speech-to-text key) and the
// agent's usage and rate limits.
import { useEffect, useState } from 'preact/hooks';
import { Sheet } from './Sheet.jsx';
import { KEYS } from '../data/storage.js';
import { formatTokens } from './format.js';

export function applyLook(prefs, doc = document) {
  const theme = prefs.get(KEYS.theme, 'system');
  const dark = theme === 'dark' || (theme === 'system' && window.matchMedia?.('(prefers-color-scheme: dark)').matches);
  doc.documentElement.dataset.theme = dark ? 'dark' : 'light';
  doc.documentElement.style.setProperty('--font-size', `${Number(prefs.get(KEYS.fontsize, '15')) || 15}px`);
}

// prefs: the page's stored preferences; canPush, local, canLogOut: what this page offers.
export function Settings({ actions, prefs: p, canPush, local, canLogOut, onClose, rateLimit, e2e }) {
  const [, redraw] = useState(0);
  const set = (k, v) => { p.set(k, v); applyLook(p); redraw((n) => n + 1); };
  return (
    <Sheet title="Settings" onClose={onClose}>
      <form class="form" onSubmit={(e) => e.preventDefault()}>
        <label>Theme
          <select value={p.get(KEYS.theme, 'system')} onChange={(e) => set(KEYS.theme, e.target.value)}>
            <option value="system">Follow the system</option>
            <option value="light">Light</option>
            <option value="dark">Dark</option>
          </select>
        </label>
        <label>Text size
          <input type="range" min="12" max="20" value={p.get(KEYS.fontsize, '15')} onInput={(e) => set(KEYS.fontsize, e.target.value)} />
        </label>
        <label class="check">
          <input type="checkbox" checked={p.get(KEYS.sound) !== 'off'} onChange={(e) => set(KEYS.sound, e.target.checked ? 'on' : 'off')} />
          Sounds and vibration
        </label>
        {canPush && <PushToggle actions={actions} prefs={p} />}
        {local && (
          <label>Speech-to-text key (kept in this browser only)
            <input type="password" autocomplete="off" value={p.get(KEYS.openaiKey, '')} placeholder="sk-…" onInput={(e) => set(KEYS.openaiKey, e.target.value)} />
          </label>
        )}
        <label>Speech language
          <input type="text" value={p.get(KEYS.transcribeLanguage, '')} placeholder="auto" onInput={(e) => set(KEYS.transcribeLanguage, e.target.value)} />
        </label>
      </form>
      {e2e && <Pairing e2e={e2e} />}
      <Usage actions={actions} rateLimit={rateLimit} />
      {canLogOut && <button type="button" class="btn" onClick={() => actions.logout()}>Log out</button>}
      {buildLabel() && <p class="muted small build-label">{buildLabel()}</p>}
    </Sheet>
  );
}

// PushToggle asks the browser for push notifications (hosted page).
function PushToggle({ actions, prefs }) {
  const [on, setOn] = useState(prefs.get(KEYS.push) === 'on');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const toggle = async (want) => {
    setBusy(true);
    const e = await actions.setPush(want);
    setBusy(false);
    setError(e);
    if (!e) setOn(want);
  };
  return (
    <>
      <label class="check">
        <input type="checkbox" checked={on} disabled={busy} onChange={(e) => toggle(e.target.checked)} />
        Notifications on this device
      </label>
      {error && <p class="error-text">{error}</p>}
    </>
  );
}

// buildLabel is the build the agent wrote into the page, "Build " and its date (empty where
// it wrote none).
export function buildLabel(doc = document) {
  const t = doc.getElementById('vantle-build');
  return (t?.content?.textContent ?? t?.textContent ?? '').trim();
}

// Pairing shows the end-to-end fingerprint, to compare with the one the agent logged.
function Pairing({ e2e }) {
  return (
    <section class="pairing">
      <h3>End-to-end encryption</h3>
      {e2e.status === 'ok'
        ? <p>Paired · fingerprint <code class="e2e-fingerprint">{e2e.fingerprint}</code></p>
        : <p class="banner warn">Pairing failed{e2e.status && e2e.status !== 'failed' ? ` (${e2e.status})` : ''}: requests are not end-to-end encrypted.</p>}
    </section>
  );
}

function Usage({ actions, rateLimit }) {
  const [u, setU] = useState(null);
  useEffect(() => { actions.usage().then(setU); }, []);
  const limits = u?.limits || [];
  const days = u?.usage?.days || [];
  const byDay = new Map();
  for (const d of days) {
    const e = byDay.get(d.date) || { cost: 0, tokens: 0 };
    e.cost += Number(d.cost) || 0;
    e.tokens += (d.input || 0) + (d.output || 0);
    byDay.set(d.date, e);
  }
  const total = [...byDay.values()].reduce((s, e) => s + e.cost, 0);
  return (
    <section class="usage">
      <h3>Usage</h3>
      {rateLimit && rateLimit.status && rateLimit.status !== 'allowed' && (
        <p class="banner warn">Rate limited{rateLimit.resetsAt ? ` until ${new Date(rateLimit.resetsAt * 1000).toLocaleTimeString()}` : ''}</p>
      )}
      {!u && <p class="muted">Loading…</p>}
      {u?.error && <p class="muted">Usage is not available from this agent.</p>}
      {u && !u.error && limits.length === 0 && !(rateLimit && rateLimit.status) && <p class="muted rate-empty">No rate limits reported yet.</p>}
      {limits.map((l) => (
        <div key={l.backend} class="limit">
          <strong>{l.backend}</strong>{l.planType ? <span class="muted"> · {l.planType}</span> : null}
          {(l.windows || []).map((w) => (
            <div key={w.id} class="meter">
              <span class="meter-label">{w.id}</span>
              <span class="meter-bar"><span style={{ width: `${Math.min(100, Number(w.usedPercent) || 0)}%` }} /></span>
              <span class="muted small">{Math.round(Number(w.usedPercent) || 0)}%</span>
            </div>
          ))}
        </div>
      ))}
      {u?.usage?.ready && (
        <div>
          <p>{`$${total.toFixed(2)} since ${u.usage.since}`}</p>
          <ul class="days">
            {[...byDay].slice(0, 7).map(([d, e]) => <li key={d}><span>{d}</span><span class="muted">{formatTokens(e.tokens)} tokens</span><span>${e.cost.toFixed(2)}</span></li>)}
          </ul>
        </div>
      )}
    </section>
  );
}
