import type { ReactNode } from 'react';
import { Redirect } from '../lib/router';
import { getToken } from '../lib/token';

// Only presence is checked here; the server's verdict comes with the first call.
export function RequireToken({ children }: { children: ReactNode }) {
  if (getToken() === null) return <Redirect to="/login" />;
  return <>{children}</>;
}
