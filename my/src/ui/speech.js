// Speech to text for the message box. In local mode the recording goes from the page
// straight to the speech-to-text provider with the user's own key (settings); in hosted
// mode the web host transcribes it at /api/transcribe.
import { KEYS } from '../data/storage.js';

export const TRANSCRIBE_URL = 'https://api.openai.com/v1/audio/transcriptions';
export const TRANSCRIBE_MODEL = 'gpt-4o-transcribe';

export function speechAvailable(mode, prefs) {
  if (typeof window === 'undefined' || !window.MediaRecorder || !navigator.mediaDevices?.getUserMedia) return false;
  if (mode === 'local') return !!prefs.get(KEYS.openaiKey);
  return mode === 'hosted';
}

export async function startRecording() {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  const rec = new MediaRecorder(stream);
  const chunks = [];
  rec.ondataavailable = (e) => { if (e.data.size) chunks.push(e.data); };
  rec.start();
  return {
    stop: () => new Promise((resolve) => {
      rec.onstop = () => {
        for (const t of stream.getTracks()) t.stop();
        resolve(new Blob(chunks, { type: rec.mimeType || 'audio/webm' }));
      };
      rec.stop();
    }),
  };
}

export async function transcribe(blob, mode, prefs) {
  const form = new FormData();
  form.append('file', blob, 'speech.webm');
  const lang = prefs.get(KEYS.transcribeLanguage);
  const prompt = prefs.get(KEYS.whisperPrompt);
  if (lang) form.append('language', lang);
  if (prompt) form.append('prompt', prompt);
  let r;
  if (mode === 'local') {
    form.append('model', TRANSCRIBE_MODEL);
    r = await fetch(TRANSCRIBE_URL, { method: 'POST', headers: { Authorization: `Bearer ${prefs.get(KEYS.openaiKey)}` }, body: form, credentials: 'omit' });
  } else {
    r = await fetch('/api/transcribe', { method: 'POST', body: form, credentials: 'include' });
  }
  if (!r.ok) throw new Error(`Transcription failed (${r.status})`);
  const d = await r.json();
  return String(d.text || '');
}
