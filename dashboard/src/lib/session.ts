import { useQueryClient } from '@tanstack/react-query';
import type { NavigateFunction } from 'react-router';
import { STATUS_KEY } from './queryClient';
import { clearToken } from './token';

// The server keeps no sign-in state, so signing out is purely local. The
// cache is kept: signing in again soon shows the last summary at once.
export function signOut(navigate: NavigateFunction): void {
  clearToken();
  navigate('/login');
}

// A new summary at the operator's demand: cancels one in flight and starts anew.
export function useRefreshSummary(): () => void {
  const queryClient = useQueryClient();
  return () => {
    void queryClient.refetchQueries({ queryKey: STATUS_KEY }, { cancelRefetch: true });
  };
}
