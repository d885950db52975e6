// Small display helpers: durations, token counts, times.
// formatDuration gives "" for what would show as no time at all.
export function formatDuration(ms) {
  if (!ms || ms < 50) return '';
  const s = ms / 1000;
  if (s < 60) return `${s < 10 ? s.toFixed(1) : Math.round(s)}s`;
  const m = Math.floor(s / 60);
  const rest = Math.round(s % 60);
  if (m < 60) return `${m}m ${rest}s`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function formatTokens(n) {
  if (!n) return '0';
  if (n < 1000) return String(n);
  if (n < 1e6) return `${(n / 1000).toFixed(n < 10000 ? 1 : 0)}k`;
  return `${(n / 1e6).toFixed(1)}M`;
}

export function relativeTime(ts, now = Date.now()) {
  if (!ts) return '';
  const d = Math.max(0, now - ts);
  if (d < 60000) return 'now';
  if (d < 3600000) return `${Math.floor(d / 60000)}m`;
  if (d < 86400000) return `${Math.floor(d / 3600000)}h`;
  if (d < 7 * 86400000) return `${Math.floor(d / 86400000)}d`;
  return new Date(ts).toLocaleDateString();
}

export function parseTime(t) {
  if (typeof t === 'number') return t;
  const v = Date.parse(t || '');
  return Number.isFinite(v) ? v : 0;
}

export function formatBytes(n) {
  if (!n) return '0 B';
  const u = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < u.length - 1) { v /= 1024; i++; }
  return `${v < 10 && i ? v.toFixed(1) : Math.round(v)} ${u[i]}`;
}

// footerText is the line under an assistant message: how it ended, its time and tokens;
// only the parts there are, so no separator stands alone.
export function footerText(m, { stopped = false } = {}) {
  const t = m.turn;
  const bits = [];
  if (m.status === 'interrupted') bits.push('interrupted');
  if (t) {
    bits.push(formatDuration(t.durationMs));
    if (t.usage?.input_tokens) bits.push(`${formatTokens(t.usage.input_tokens)} in`);
    if (t.usage?.output_tokens) bits.push(`${formatTokens(t.usage.output_tokens)} out`);
    if (t.outcome === 'error') bits.push('ended with an error');
  } else {
    bits.push(formatDuration(m.turnMs || (m.usage && m.tsDone && m.ts ? m.tsDone - m.ts : 0)));
    if (m.usage?.in) bits.push(`${formatTokens(m.usage.in)} in`);
    if (m.usage?.out) bits.push(`${formatTokens(m.usage.out)} out`);
  }
  if ((stopped || t?.outcome === 'interrupted') && m.status !== 'interrupted') bits.push('stopped');
  return bits.filter(Boolean).join(' · ');
}

// looksBinary tells text read from a file that is no text: a NUL, or many characters no text
// has (control characters, the stand-in for bytes that did not decode) near its start.
export function looksBinary(text) {
  const head = text.slice(0, 8000);
  if (head.includes('\0')) return true;
  let odd = 0;
  for (const ch of head) {
    const c = ch.codePointAt(0);
    if (c === 0xfffd || (c < 32 && c !== 9 && c !== 10 && c !== 12 && c !== 13 && c !== 27)) odd++;
  }
  return odd > head.length / 10;
}
