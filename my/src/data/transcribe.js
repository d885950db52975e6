// Speech to text. In local mode the recording goes from the page straight to the
// speech-to-text provider with the user's own key (settings); in hosted mode the web host
// transcribes it at /api/transcribe.
import { KEYS } from './storage.js';

export const TRANSCRIBE_URL = 'https://api.openai.com/v1/audio/transcriptions';
export const TRANSCRIBE_MODEL = 'gpt-4o-transcribe';

// transcribe gives the recording's text, or throws with what went wrong.
export async function transcribe(blob, { mode, prefs, fetch }) {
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
