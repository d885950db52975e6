// Which of the three modes the page runs in, decided once at start from page globals:
// native when the host app put its bridge in, local when the agent injected its token,
// hosted otherwise (no token, or the injection placeholder left in place).
export function detectMode(win) {
  if (win.__VANTLE_NATIVE__ || win.VantleNativeBridge) return { kind: 'native', token: tokenOf(win) };
  const token = tokenOf(win);
  if (token) return { kind: 'local', token };
  return { kind: 'hosted', token: '' };
}

function tokenOf(win) {
  const t = win.__VANTLE_TOKEN__;
  if (typeof t !== 'string' || t === '' || t.includes('<!--')) return '';
  return t;
}
