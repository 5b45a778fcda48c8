import { useEffect, useReducer, useRef } from 'react';
import { useMutation, useQuery, useQueryClient, type QueryKey } from '@tanstack/react-query';
import { useAnnounce } from './announce';
import { failureText } from './api';
import { factsPrefix, readFacts, type UnitKind } from './facts';
import { describeFailure, type Failure } from './failure';
import { announcement, idle, outcomeReducer, type UnitAction } from './outcome';
import { STATUS_KEY } from './queryClient';

export type ItemCalls<A extends string> = Record<A, (name: string) => Promise<unknown>>;

export interface ItemAction<A extends string> {
  run: (action: A) => void;
  // The action whose request is in flight, or null.
  pending: A | null;
  // Why the last action failed; empty once the next one starts.
  error: string;
  // The same in plain words, with the server's text as its detail, and when
  // the refused request was sent (page clock).
  failure: Failure | null;
  failedAt: number;
  // When the last action started (0 before the first), so that other
  // failures of the item are shown only when they are newer.
  startedAt: number;
}

// The actions of one card or row, each one API call on the item's name. A
// success asks for a new summary, which cancels one in flight; the action
// counts as ended when its own reply arrives, not when that summary does.
// A refusal is announced, also of an action that a later one replaced; what
// the accepted work came to is the caller's to tell. `follow`: a query that learns of the work the action started (the jobs
// list); the action counts as ended only once that query has been read
// again, so that the control stays locked until the work itself is seen.
export function useItemAction<A extends string>(
  name: string,
  calls: ItemCalls<A>,
  fallback: string,
  follow?: QueryKey,
  refuser = 'PackageKit',
): ItemAction<A> {
  const queryClient = useQueryClient();
  const announce = useAnnounce();
  // The actions sent and not yet answered. A double click's second press
  // arrives before the page has drawn the button busy; this set, not the
  // drawn state, keeps it from sending the same action twice.
  const inFlight = useRef(new Set<A>());
  const mutation = useMutation({
    mutationFn: (action: A) => calls[action](name),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: STATUS_KEY });
      if (follow) return queryClient.invalidateQueries({ queryKey: follow });
    },
    onError: (err, action) => announce(`${name}: could not ${action}: ${describeFailure(err, refuser).text}`),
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
    failure: mutation.isError ? describeFailure(mutation.error, refuser) : null,
    failedAt: mutation.isError ? mutation.submittedAt : 0,
    startedAt: mutation.submittedAt,
  };
}

// The actions of a service or timer row and their outcomes (lib/outcome.ts).
// Before each request the unit's state-change time is read, so that the
// outcome is told from a state that the action made, not from the one it
// found; after systemd accepted the job, the unit is read every second until
// its state has moved and settled. `shown`: the state the row shows now, and
// when the summary it comes from was read.
export function useUnitAction<A extends UnitAction>(
  kind: UnitKind,
  name: string,
  calls: ItemCalls<A>,
  shown: { state: string; at: number },
) {
  const queryClient = useQueryClient();
  const announce = useAnnounce();
  const [outcome, dispatch] = useReducer(outcomeReducer, idle);
  const seq = useRef(0);
  const inFlight = useRef(new Set<A>());
  const mutation = useMutation({
    mutationFn: async ({ action }: { action: A; seq: number }) => {
      const before = await readFacts(kind, name).then(
        (f) => f.stateChange,
        () => null,
      );
      await calls[action](name);
      return before;
    },
    onSuccess: (before, { seq: n }) => {
      dispatch({ type: 'accepted', seq: n, before, at: Date.now() });
      void queryClient.invalidateQueries({ queryKey: STATUS_KEY });
    },
    onError: (err, { seq: n }) =>
      dispatch({ type: 'refused', seq: n, failure: describeFailure(err), state: shown.state, at: Date.now() }),
    onSettled: (_data, _err, { action }) => {
      inFlight.current.delete(action);
    },
  });

  const waiting = outcome.phase === 'waiting' ? outcome.seq : null;
  const observed = useQuery({
    queryKey: ['outcome', kind, name, waiting],
    queryFn: ({ signal }) => readFacts(kind, name, signal),
    enabled: waiting !== null,
    refetchInterval: 1_000,
    staleTime: 0,
    gcTime: 0,
    retry: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  const observedAt = Math.max(observed.dataUpdatedAt, observed.errorUpdatedAt);
  useEffect(() => {
    if (waiting === null || observedAt === 0) return;
    dispatch({ type: 'observed', seq: waiting, facts: observed.isSuccess ? observed.data : null, at: Date.now() });
  }, [waiting, observedAt, observed.isSuccess, observed.data]);

  useEffect(() => dispatch({ type: 'state', state: shown.state, at: shown.at }), [shown.state, shown.at]);

  // Once an outcome is known: said once, the unit's facts read anew, and the
  // summary too unless it already shows the state the outcome describes.
  const told = useRef(0);
  const shownState = useRef(shown.state);
  shownState.current = shown.state;
  useEffect(() => {
    if (outcome.phase !== 'done' || told.current === outcome.seq) return;
    told.current = outcome.seq;
    announce(announcement(name, outcome));
    void queryClient.invalidateQueries({ queryKey: factsPrefix(kind, name) });
    if (outcome.state !== shownState.current) void queryClient.invalidateQueries({ queryKey: STATUS_KEY });
  }, [outcome, name, kind, announce, queryClient]);

  return {
    run: (action: A) => {
      if (inFlight.current.has(action)) return;
      inFlight.current.add(action);
      seq.current += 1;
      dispatch({ type: 'send', seq: seq.current, action });
      mutation.mutate({ action, seq: seq.current });
    },
    outcome,
    pending: outcome.phase === 'sending' || outcome.phase === 'waiting' ? (outcome.action as A) : null,
  };
}
