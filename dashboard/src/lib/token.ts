// The only thing the dashboard keeps between page loads: the accepted token.
const TOKEN_KEY = 'tarnwick_token';

export function getToken(): string | null {
  return localStorage.getItem(TOKEN_KEY);
}

export function setToken(token: string): void {
  localStorage.setItem(TOKEN_KEY, token);
}

export function clearToken(): void {
  localStorage.removeItem(TOKEN_KEY);
}

// Set by the 401 rule just before it loads the sign-in screen afresh, and
// read once by that screen, so that it can say why the operator is back.
const EXPIRED_KEY = 'tarnwick_session_expired';

export function markSessionExpired(): void {
  sessionStorage.setItem(EXPIRED_KEY, '1');
}

export function takeSessionExpired(): boolean {
  const expired = sessionStorage.getItem(EXPIRED_KEY) !== null;
  sessionStorage.removeItem(EXPIRED_KEY);
  return expired;
}
