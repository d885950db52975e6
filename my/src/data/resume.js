// liveSessionFor gives the ID of the session that already runs a resumable conversation (a row
// of the threads listing), or '' when none does: the listing marks such rows "exists", naming
// the session by "sessionId" where its ID is not the conversation's own.
export function liveSessionFor(row, sessions) {
  if (!row?.exists) return '';
  const id = row.sessionId || row.id || row.threadId || '';
  return (sessions || []).some((s) => s.id === id) ? id : '';
}
