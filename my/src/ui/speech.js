// Speech for the message box: whether it is offered, and the recording; the recording is
// turned into text by the data layer (data/transcribe.js).
import { KEYS } from '../data/storage.js';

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
