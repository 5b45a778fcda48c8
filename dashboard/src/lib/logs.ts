import { useEffect } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { apiClient, type LogEntry } from './api';
import { logsKey } from './queryClient';

// Most lines a followed panel keeps; older ones drop off the top.
export const FOLLOW_KEEP = 1000;

// Appends the entries newer than the last one held to the cached lines every
// two seconds, asking only for what came after the last cursor.
export function useFollowLogs(name: string, following: boolean, manager: boolean): void {
  const queryClient = useQueryClient();
  useEffect(() => {
    if (!following) return;
    const controller = new AbortController();
    let timer: ReturnType<typeof setTimeout>;
    const tick = async () => {
      const held = queryClient.getQueryData<LogEntry[]>(logsKey(name)) ?? [];
      const after = held.at(-1)?.cursor;
      if (after) {
        try {
          const newer = await apiClient.getServiceLogs(name, 100, { manager, after }, controller.signal);
          if (newer.length > 0)
            queryClient.setQueryData<LogEntry[]>(logsKey(name), (old = []) => [...old, ...newer].slice(-FOLLOW_KEEP));
        } catch {
          // The next tick tries again; an aborted one ends here.
        }
      }
      if (!controller.signal.aborted) timer = setTimeout(() => void tick(), 2_000);
    };
    timer = setTimeout(() => void tick(), 2_000);
    return () => {
      controller.abort();
      clearTimeout(timer);
    };
  }, [name, following, manager, queryClient]);
}
