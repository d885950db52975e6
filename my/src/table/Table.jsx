// The CSV/TSV table: the file parsed with papaparse, shown sortable and filterable. The
// viewer page (js/table.bundle.js) and the app's file preview both draw it.
import { useMemo, useState } from 'preact/hooks';
import Papa from 'papaparse';

const MAX_ROWS = 5000;

export function Table({ name, text }) {
  const [sort, setSort] = useState({ col: -1, dir: 1 });
  const [filter, setFilter] = useState('');
  const parsed = useMemo(() => Papa.parse(text, { delimiter: /\.tsv$/i.test(name) ? '\t' : '', skipEmptyLines: true }), [text]);
  const [head, ...body] = parsed.data;
  const rows = useMemo(() => {
    let r = body;
    if (filter) { const f = filter.toLowerCase(); r = r.filter((row) => row.some((c) => String(c).toLowerCase().includes(f))); }
    if (sort.col >= 0) {
      const c = sort.col;
      r = [...r].sort((a, b) => {
        const x = a[c] ?? ''; const y = b[c] ?? '';
        const nx = Number(x); const ny = Number(y);
        const cmp = x !== '' && y !== '' && !Number.isNaN(nx) && !Number.isNaN(ny) ? nx - ny : String(x).localeCompare(String(y));
        return cmp * sort.dir;
      });
    }
    return r;
  }, [parsed, filter, sort]);
  if (!head) return <p class="muted">The file is empty.</p>;
  return (
    <div class="table-view">
      <input type="search" placeholder="Filter rows" value={filter} onInput={(e) => setFilter(e.target.value)} aria-label="Filter rows" />
      <span class="muted small"> {rows.length} rows{rows.length > MAX_ROWS ? `, first ${MAX_ROWS} shown` : ''}</span>
      <div class="table-wrap">
        <table>
          <thead><tr>{head.map((c, i) => <th key={i} onClick={() => setSort({ col: i, dir: sort.col === i ? -sort.dir : 1 })}>{c}{sort.col === i ? (sort.dir > 0 ? ' ▲' : ' ▼') : ''}</th>)}</tr></thead>
          <tbody>{rows.slice(0, MAX_ROWS).map((r, i) => <tr key={i}>{head.map((_, j) => <td key={j}>{r[j] ?? ''}</td>)}</tr>)}</tbody>
        </table>
      </div>
    </div>
  );
}
