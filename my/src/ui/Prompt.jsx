// The awaited request of the open session, answered in a tap: a tool permission (Allow,
// Allow always, Deny), a question (pick an answer per question), or a plan (approve,
// edit, reject with feedback, dismiss). A dismissed plan still holds the turn: a line in its
// place brings it back.
import { useEffect, useState } from 'preact/hooks';
import { toolSummary } from './MessageView.jsx';
import { Markdown } from './Markdown.jsx';
import { planFor } from '../data/live.js';

export function Prompt({ actions, sessionId, request, dismissed, rows, ctx }) {
  const tool = request.toolName || '';
  if (tool === 'AskUserQuestion') return <Question actions={actions} sessionId={sessionId} request={request} />;
  if (tool === 'ExitPlanMode' || tool === 'ExitPlanModeV2') {
    if (dismissed) {
      return (
        <div class="prompt plan-dismissed" role="status">
          <span>The plan still waits for your answer.</span>
          <button type="button" class="btn" onClick={() => actions.showPlan(sessionId)}>Show plan</button>
        </div>
      );
    }
    return <Plan actions={actions} sessionId={sessionId} request={request} rows={rows} ctx={ctx} />;
  }
  return <Permission actions={actions} sessionId={sessionId} request={request} />;
}

function useBusy() {
  const [busy, setBusy] = useState(false);
  const run = async (fn) => { if (busy) return; setBusy(true); try { await fn(); } finally { setBusy(false); } };
  return [busy, run];
}

function Permission({ actions, sessionId, request }) {
  const [busy, run] = useBusy();
  const input = request.toolInput && typeof request.toolInput === 'object' ? request.toolInput : {};
  const answer = (behavior) => run(() => actions.answer(sessionId, { behavior, requestId: request.requestId }));
  const detail = toolSummary(request.toolName, input);
  return (
    <div class="prompt" role="dialog" aria-label="Permission request">
      <div class="prompt-title">{request.title || `Allow ${request.toolName || 'this action'}?`}</div>
      {request.description && <div class="prompt-desc">{request.description}</div>}
      {detail && <pre class="prompt-detail">{request.toolName === 'Bash' ? `$ ${detail}` : detail}</pre>}
      <div class="prompt-actions">
        <button type="button" class="btn" disabled={busy} onClick={() => answer('deny')}>Deny</button>
        <button type="button" class="btn" disabled={busy} onClick={() => answer('allowAlways')}>Allow always</button>
        <button type="button" class="btn primary" disabled={busy} onClick={() => answer('allow')}>Allow</button>
      </div>
    </div>
  );
}

function Question({ actions, sessionId, request }) {
  const input = request.toolInput && typeof request.toolInput === 'object' ? request.toolInput : {};
  const questions = Array.isArray(input.questions) ? input.questions : [];
  const [picked, setPicked] = useState({});
  const [other, setOther] = useState({});
  const [busy, run] = useBusy();
  useEffect(() => { setPicked({}); setOther({}); }, [request.requestId]);
  const toggle = (q, label) => {
    const cur = picked[q.question] || [];
    const next = q.multiSelect ? (cur.includes(label) ? cur.filter((l) => l !== label) : [...cur, label]) : [label];
    setPicked({ ...picked, [q.question]: next });
  };
  const answers = {};
  for (const q of questions) {
    const chosen = [...(picked[q.question] || [])];
    if (other[q.question]?.trim()) chosen.push(other[q.question].trim());
    if (chosen.length) answers[q.question] = chosen.join(', ');
  }
  const complete = questions.length > 0 && questions.every((q) => answers[q.question]);
  const submit = () => run(() => actions.answer(sessionId, { behavior: 'allow', requestId: request.requestId, updatedInput: { ...input, answers } }));
  return (
    <div class="prompt question" role="dialog" aria-label="Question">
      {questions.map((q) => (
        <fieldset key={q.question} class="q">
          <legend>{q.header ? <span class="chip">{q.header}</span> : null}{q.question}</legend>
          <div class="options">
            {(q.options || []).map((o) => {
              const on = (picked[q.question] || []).includes(o.label);
              return (
                <button type="button" key={o.label} class={`option${on ? ' on' : ''}`} aria-pressed={on} onClick={() => toggle(q, o.label)}>
                  <span class="option-label">{o.label}</span>
                  {o.description && <span class="option-desc">{o.description}</span>}
                </button>
              );
            })}
          </div>
          <input class="other" type="text" placeholder="Other answer" aria-label={`Other answer: ${q.question}`} value={other[q.question] || ''}
            onInput={(e) => setOther({ ...other, [q.question]: e.target.value })} />
        </fieldset>
      ))}
      <div class="prompt-actions">
        <button type="button" class="btn" disabled={busy} onClick={() => run(() => actions.answer(sessionId, { behavior: 'deny', requestId: request.requestId }))}>Skip</button>
        <button type="button" class="btn primary" disabled={busy || !complete} onClick={submit}>Answer</button>
      </div>
    </div>
  );
}

function Plan({ actions, sessionId, request, rows, ctx }) {
  const original = planFor(request, rows || []);
  const [plan, setPlan] = useState(original);
  const [editing, setEditing] = useState(false);
  const [feedback, setFeedback] = useState('');
  const [busy, run] = useBusy();
  useEffect(() => { setPlan(original); setEditing(false); setFeedback(''); }, [request.requestId, original]);
  return (
    <div class="prompt plan" role="dialog" aria-label="Plan for review">
      <div class="prompt-title">Plan ready for your review</div>
      <div class="plan-body">
        {editing
          ? <textarea class="plan-edit" value={plan} onInput={(e) => setPlan(e.target.value)} aria-label="Plan" />
          : <Markdown text={plan} ctx={ctx} />}
      </div>
      <textarea class="feedback" rows={2} placeholder="Feedback (to reject and ask for changes)" value={feedback}
        onInput={(e) => setFeedback(e.target.value)} aria-label="Feedback" />
      <div class="prompt-actions">
        <button type="button" class="btn ghost" disabled={busy} onClick={() => run(() => actions.dismissPlan(sessionId))}>Dismiss</button>
        <button type="button" class="btn" disabled={busy} onClick={() => setEditing(!editing)}>{editing ? 'Preview' : 'Edit'}</button>
        <button type="button" class="btn" disabled={busy || !feedback.trim()}
          onClick={() => run(() => actions.answer(sessionId, { behavior: 'deny', requestId: request.requestId, message: feedback.trim(), updatedInput: { plan } }))}>Reject</button>
        <button type="button" class="btn primary" disabled={busy}
          onClick={() => run(() => actions.answer(sessionId, approval(request.requestId, plan, original)))}>Approve</button>
      </div>
    </div>
  );
}

// approval: a plan goes with the answer only when the user changed it; the CLI takes any
// plan it is sent for one the user edited, and says so in its transcript.
function approval(requestId, plan, original) {
  return plan === original ? { behavior: 'allow', requestId } : { behavior: 'allow', requestId, updatedInput: { plan } };
}
