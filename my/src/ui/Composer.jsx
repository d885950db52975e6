// The message box: text, attachments, speech, send and stop. Its draft is kept per
// session in the browser, so nothing typed is lost to a reload.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { newUUID } from '../data/uuid.js';
import { speechAvailable, startRecording } from './speech.js';
import { useObjectUrl } from './objecturl.js';
import { useStore } from './useStore.js';

// mode and prefs tell whether speech is offered (it follows the settings as they change).
export function Composer({ actions, mode, prefs, session, working, connected, share }) {
  const shared = useStore(share, (s) => s.shared);
  const id = session.id;
  const [text, setText] = useState('');
  const [files, setFiles] = useState([]);
  const [rec, setRec] = useState(null);
  const [busy, setBusy] = useState(false);
  const area = useRef(null);
  const fileInput = useRef(null);
  const saveTimer = useRef(null);
  const [loadedFor, setLoadedFor] = useState('');

  useEffect(() => {
    let alive = true;
    setText('');
    setFiles([]);
    actions.loadDraft(id).then((d) => { if (alive) { setText(d.text); setFiles(d.files); setLoadedFor(id); } });
    return () => { alive = false; };
  }, [id]);

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(el.scrollHeight, 220)}px`;
  }, [text]);

  const keep = (t, f) => {
    clearTimeout(saveTimer.current);
    saveTimer.current = setTimeout(() => actions.saveDraft(id, t, f), 300);
  };

  // What the share sheet handed over joins the draft once it is loaded.
  useEffect(() => {
    if (!shared || loadedFor !== id) return;
    const t = [text, shared.text].filter(Boolean).join('\n');
    const next = [...files, ...shared.files.map((f) => ({ ...f, id: newUUID() }))];
    setText(t);
    setFiles(next);
    keep(t, next);
    actions.clearShared();
  }, [shared, loadedFor, id]);

  const onInput = (e) => { setText(e.target.value); keep(e.target.value, files); };

  const addFiles = (list) => {
    const added = [...list].map((f) => ({ id: newUUID(), name: f.name, type: f.type, isImage: f.type.startsWith('image/'), data: f }));
    const next = [...files, ...added];
    setFiles(next);
    keep(text, next);
  };

  const removeFile = (fid) => {
    const next = files.filter((f) => f.id !== fid);
    setFiles(next);
    keep(text, next);
  };

  const send = async () => {
    const t = text.trim();
    if (!t && files.length === 0) return;
    clearTimeout(saveTimer.current);
    const ok = await actions.send(id, t, files);
    if (!ok) { actions.saveDraft(id, text, files); return; }
    const sent = files;
    setText('');
    setFiles([]);
    actions.clearDraft(id, sent);
    area.current?.focus();
  };

  const onKey = (e) => {
    const touch = window.matchMedia?.('(pointer: coarse)').matches;
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !touch) { e.preventDefault(); send(); }
  };

  const onPaste = (e) => {
    const items = [...(e.clipboardData?.files || [])];
    if (items.length) { e.preventDefault(); addFiles(items); }
  };

  const toggleMic = async () => {
    if (rec) {
      setBusy(true);
      try {
        const blob = await rec.stop();
        setRec(null);
        const said = await actions.transcribe(blob);
        const next = text ? `${text} ${said}` : said;
        setText(next);
        keep(next, files);
      } catch (e) {
        actions.toast(e.message || 'Transcription failed', 'error');
      } finally {
        setBusy(false);
        setRec(null);
      }
      return;
    }
    try { setRec(await startRecording()); } catch { actions.toast('The microphone is not available', 'error'); }
  };

  return (
    <div class="composer">
      {files.length > 0 && (
        <div class="attachments">
          {files.map((f) => (
            <span class="attachment" key={f.id}>
              <Preview file={f} />
              <span class="attachment-name">{f.name}</span>
              <button type="button" class="icon-btn small" aria-label={`Remove ${f.name}`} onClick={() => removeFile(f.id)}><Icon name="close" size={12} /></button>
            </span>
          ))}
        </div>
      )}
      <div class="composer-row">
        <button type="button" class="icon-btn" aria-label="Attach files" onClick={() => fileInput.current?.click()}><Icon name="clip" /></button>
        <input ref={fileInput} type="file" multiple hidden onChange={(e) => { addFiles(e.target.files); e.target.value = ''; }} />
        <textarea ref={area} rows={1} value={text} onInput={onInput} onKeyDown={onKey} onPaste={onPaste}
          placeholder={connected ? 'Message' : 'Message (sends when back)'} aria-label="Message" />
        {speechAvailable(mode, prefs) && (
          <button type="button" class={`icon-btn${rec ? ' recording' : ''}`} aria-label={rec ? 'Stop recording' : 'Speak'} disabled={busy} onClick={toggleMic}><Icon name="mic" /></button>
        )}
        {working && !text.trim() && files.length === 0
          ? <button type="button" class="icon-btn stop-btn" aria-label="Stop" onClick={() => actions.stop(id)}><Icon name="stop" /></button>
          : <button type="button" class="icon-btn send-btn" aria-label="Send" disabled={!text.trim() && files.length === 0} onClick={send}><Icon name="send" /></button>}
      </div>
    </div>
  );
}

// Preview: an attached image's thumbnail, or a file icon.
function Preview({ file }) {
  const url = useObjectUrl(file.isImage && file.data instanceof Blob ? file.data : null);
  return url ? <img src={url} alt="" /> : <Icon name="file" size={14} />;
}
