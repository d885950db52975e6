// withoutParams takes parameters out of the page's address, which is otherwise kept, with
// its history entry's state (app/navigation.js).
export function withoutParams(win, names) {
  const loc = win.location;
  const q = new URLSearchParams(loc?.search || '');
  for (const k of names) q.delete(k);
  const rest = q.toString();
  try { win.history?.replaceState(win.history.state, '', `${loc.pathname}${rest ? `?${rest}` : ''}${loc.hash || ''}`); } catch { /* address kept */ }
}
