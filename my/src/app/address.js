// withoutParams takes parameters out of the page's address, which is otherwise kept.
export function withoutParams(win, names) {
  const loc = win.location;
  const q = new URLSearchParams(loc?.search || '');
  for (const k of names) q.delete(k);
  const rest = q.toString();
  try { win.history?.replaceState(null, '', `${loc.pathname}${rest ? `?${rest}` : ''}${loc.hash || ''}`); } catch { /* address kept */ }
}
