// failureText says why a call to the agent failed, in the words the user sees: a call that
// never got an answer is "agent unreachable", not a status number.
export function failureText(what, r) {
  return `${what}: ${failureReason(r)}`;
}

export function failureReason(r) {
  if (!r || !r.status) return 'agent unreachable';
  if (r.status === 503) return 'agent is offline';
  const detail = typeof r.data?.error === 'string' ? r.data.error : '';
  return detail || `the agent answered ${r.status}`;
}
