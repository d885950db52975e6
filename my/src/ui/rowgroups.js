// The conversation's rows are drawn near the screen only, a group of GROUP rows at a time
// (content-visibility on the group): as a growing reply pushes the rows above it off the
// screen, the browser stops drawing a whole group at once, and each such change costs a
// frame of style, layout and paint; one row at a time, that frame followed nearly every
// redraw of the reply. A group coming into view as the reader scrolls is drawn in one frame,
// though: eight rows of Markdown and code held a phone's main thread for 150 ms and more.
export const GROUP = 4;

// groups cuts the rows into runs of the same group. A row's group follows from its own key
// (the history's message number, or the live part's count), so it keeps its group as rows
// come after it or before it, and is never drawn again for moving into another; a row
// without a number (a marker, a message waiting in the outbox) joins the row before it.
const NUMBERED = /^([mauec])(\d+)$/;
export function groups(rows) {
  const out = [];
  let cur = null;
  for (const r of rows) {
    const n = NUMBERED.exec(r.key);
    const id = n ? `${n[1] === 'm' ? 'h' : 'l'}${Math.floor(Number(n[2]) / GROUP)}` : cur?.id ?? 'x';
    if (!cur || id !== cur.id) {
      cur = { id, key: id, rows: [] };
      // A group seen before (rows out of order) keeps a key of its own.
      if (out.some((g) => g.key === id)) cur.key = `${id}.${out.length}`;
      out.push(cur);
    }
    cur.rows.push(r);
  }
  return out;
}
