// memo makes a component that is drawn again only when its props change (same(previous,
// next) false; by default, when any prop is another value). It stands in for
// preact/compat's memo: importing compat installs its hooks on every element made and
// every event, a cost paid at each redraw of the page for what this app does not use.
// fn is drawn as a component of its own, so its hooks keep theirs.
import { createElement } from 'preact';

export function memo(fn, same = sameFields) {
  function update(next) { return !same(this.props, next); }
  function Memo(props) {
    this.shouldComponentUpdate = update;
    return createElement(fn, props);
  }
  Memo.displayName = `Memo(${fn.displayName || fn.name})`;
  return Memo;
}

// sameFields: two objects with the same fields, each the same value.
export function sameFields(a, b) {
  for (const k in a) if (a[k] !== b[k]) return false;
  for (const k in b) if (!(k in a)) return false;
  return true;
}
