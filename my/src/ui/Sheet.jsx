// A panel over the page: a bottom sheet on a phone, a dialog on a desktop. While it is open
// the keyboard stays inside it (Tab wraps around), and focus goes back where it was after.
import { useEffect, useRef } from 'preact/hooks';
import { Icon } from './icons.jsx';

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

export function Sheet({ title, onClose, children, wide }) {
  const box = useRef(null);
  useEffect(() => {
    const onKey = (e) => { if (e.key === 'Escape') onClose(); };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  useEffect(() => {
    const before = document.activeElement;
    box.current?.focus();
    return () => { if (before && before.isConnected) before.focus(); };
  }, []);
  const trap = (e) => {
    if (e.key !== 'Tab' || !box.current) return;
    const all = [...box.current.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null);
    if (!all.length) { e.preventDefault(); return; }
    const first = all[0];
    const last = all[all.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || at === box.current)) { e.preventDefault(); last.focus(); } else if (!e.shiftKey && at === last) { e.preventDefault(); first.focus(); }
  };
  return (
    <div class="sheet-backdrop" onClick={(e) => { if (e.target === e.currentTarget) onClose(); }}>
      <section ref={box} tabIndex={-1} onKeyDown={trap} class={`sheet${wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-label={title}>
        <header class="sheet-head">
          {/* A long title (a session's name) is cut to one line; the whole of it is the tooltip. */}
          <h2 title={title}>{title}</h2>
          <button type="button" class="icon-btn" aria-label="Close" onClick={onClose}><Icon name="close" /></button>
        </header>
        <div class="sheet-body">{children}</div>
      </section>
    </div>
  );
}
