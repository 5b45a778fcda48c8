import { navigate } from './router';
import { clearToken } from './token';

// The server keeps no sign-in state, so signing out is purely local. The
// cache is kept: signing in again soon shows the last summary at once.
export function signOut(): void {
  clearToken();
  navigate('/login');
}
