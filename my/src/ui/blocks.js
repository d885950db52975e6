// splitBlocks cuts Markdown text into its top-level blocks at blank lines, never inside a
// fenced code block nor before an indented line (a list item's next paragraph), so that
// while a reply streams only its last block changes and only that one is parsed again.
const FENCE = /^ {0,3}(`{3,}|~{3,})/;

export function splitBlocks(text) {
  const lines = String(text ?? '').split('\n');
  const blocks = [];
  let cur = [];
  let fence = '';
  let blank = false;
  for (const line of lines) {
    const f = line.match(FENCE);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length && line.trim() === f[1]) fence = '';
    } else if (line.trim() === '') {
      blank = true;
    } else {
      if (blank && cur.length && !/^[ \t]/.test(line)) { blocks.push(cur.join('\n')); cur = []; }
      blank = false;
      if (f) fence = f[1];
    }
    cur.push(line);
  }
  if (cur.length) blocks.push(cur.join('\n'));
  return blocks;
}

// growBlocks gives {text, blocks} for text, from prev, the same for an earlier text that
// this one continues (a streamed reply): the blocks before prev's last one stay as they
// are, for only the last lines can change, so only the text from that block on is cut again.
export function growBlocks(prev, text) {
  const t = String(text ?? '');
  if (!prev || prev.blocks.length < 2 || !t.startsWith(prev.text)) return { text: t, blocks: splitBlocks(t) };
  const at = prev.text.length - prev.blocks[prev.blocks.length - 1].length;
  return { text: t, blocks: prev.blocks.slice(0, -1).concat(splitBlocks(t.slice(at))) };
}
