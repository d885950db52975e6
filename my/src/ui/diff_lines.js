// keyedLines gives each line of a diff a key of its own text and the count of the same
// text above it, so a line keeps its key (and its element) when lines come or go above it;
// a key by position would move every line below an added one to another element.
export function keyedLines(lines) {
  const seen = new Map();
  return lines.map((text) => {
    const n = seen.get(text) || 0;
    seen.set(text, n + 1);
    return { key: `${n}:${text}`, text };
  });
}

// diffClass: how a line of a unified diff is shown.
export function diffClass(l) {
  if (l.startsWith('+++') || l.startsWith('---')) return 'hdr';
  if (l.startsWith('+')) return 'add';
  if (l.startsWith('-')) return 'del';
  return l.startsWith('@@') ? 'hunk' : '';
}
