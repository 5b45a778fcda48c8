import { useRef } from 'react';
import { useMutation, useQueryClient, type QueryKey } from '@tanstack/react-query';
import { useAnnounce } from './announce';
import { failureText } from './api';
import { STATUS_KEY } from './queryClient';

export type ItemCalls<A extends string> = Record<A, (name: string) => Promise<unknown>>;

export interface ItemAction<A extends string> {
  run: (action: A) => void;
  // The action whose request is in flight, or null.
  pending: A | null;
  // Why the last action failed; empty once the next one starts.
  error: string;
  // When the last action started (0 before the first), so that other
  // failures of the item are shown only when they are newer.
  startedAt: number;
}

// The actions of one card or row, each one API call on the item's name. A
// success asks for a new summary, which cancels one in flight; the action
// counts as ended when its own reply arrives, not when that summary does.
// Every outcome is announced, also of an action that a later one replaced.
// `follow`: a query that learns of the work the action started (the jobs
// list); the action counts as ended only once that query has been read
// again, so that the control stays locked until the work itself is seen.
export function useItemAction<A extends string>(
  name: string,
  calls: ItemCalls<A>,
  fallback: string,
  follow?: QueryKey,
): ItemAction<A> {
  const queryClient = useQueryClient();
  const announce = useAnnounce();
  // The actions sent and not yet answered. A double click's second press
  // arrives before the page has drawn the button busy; this set, not the
  // drawn state, keeps it from sending the same action twice.
  const inFlight = useRef(new Set<A>());
  const mutation = useMutation({
    mutationFn: (action: A) => calls[action](name),
    onSuccess: (_, action) => {
      announce(`${name}: ${action} sent`);
      void queryClient.invalidateQueries({ queryKey: STATUS_KEY });
      if (follow) return queryClient.invalidateQueries({ queryKey: follow });
    },
    onError: (err, action) => announce(`${name}: ${action} failed: ${failureText(err, fallback)}`),
    // Here, not in mutate's own callbacks: those run for the latest call
    // only, and an action that another replaced would stay locked.
    onSettled: (_data, _err, action) => {
      inFlight.current.delete(action);
    },
  });
  return {
    run: (action) => {
      if (inFlight.current.has(action)) return;
      inFlight.current.add(action);
      mutation.mutate(action);
    },
    pending: mutation.isPending ? mutation.variables : null,
    error: mutation.isError ? failureText(mutation.error, fallback) : '',
    startedAt: mutation.submittedAt,
  };
}
