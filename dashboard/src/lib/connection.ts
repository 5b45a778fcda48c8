import { useEffect, useSyncExternalStore } from 'react';
import { isCancelledError, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { ApiError } from './api';

// How the page hears from the server: by asking at intervals ("polling"),
// or, once the server offers it, from a stream of changes ("stream"). The
// header tells the operator which, and whether the server is answering.
export type ConnectionMode = 'polling' | 'stream';

export interface ConnectionState {
  mode: ConnectionMode;
  // The first failure since the last success; null while requests succeed.
  failingSince: number | null;
  // A request failed again on its retry: the server counts as offline.
  gaveUp: boolean;
  lastFailure: ApiError | null;
  // The browser itself says it has no network.
  browserOfflineSince: number | null;
}

export type ConnectionEvent =
  | { type: 'ok' }
  | { type: 'attempt-failed'; at: number; error: ApiError }
  | { type: 'failed'; at: number; error: ApiError }
  | { type: 'browser-offline'; at: number }
  | { type: 'browser-online' }
  | { type: 'mode'; mode: ConnectionMode };

export const initialConnection: ConnectionState = {
  mode: 'polling',
  failingSince: null,
  gaveUp: false,
  lastFailure: null,
  browserOfflineSince: null,
};

export function connectionReducer(s: ConnectionState, e: ConnectionEvent): ConnectionState {
  switch (e.type) {
    case 'ok':
      return s.failingSince === null ? s : { ...s, failingSince: null, gaveUp: false, lastFailure: null };
    case 'attempt-failed':
    case 'failed':
      return {
        ...s,
        failingSince: s.failingSince ?? e.at,
        gaveUp: s.gaveUp || e.type === 'failed',
        lastFailure: e.error,
      };
    case 'browser-offline':
      return { ...s, browserOfflineSince: s.browserOfflineSince ?? e.at };
    case 'browser-online':
      return { ...s, browserOfflineSince: null };
    case 'mode':
      return { ...s, mode: e.mode };
  }
}

export type ConnectionKind = 'live' | 'polling' | 'reconnecting' | 'offline';

export interface ConnectionView {
  kind: ConnectionKind;
  // Since when the server has not been answering; null while it does.
  since: number | null;
  failure: ApiError | null;
}

export function connectionView(s: ConnectionState): ConnectionView {
  if (s.browserOfflineSince !== null)
    return {
      kind: 'offline',
      since: Math.min(s.browserOfflineSince, s.failingSince ?? Infinity),
      failure: s.lastFailure,
    };
  if (s.failingSince === null) return { kind: s.mode === 'stream' ? 'live' : 'polling', since: null, failure: null };
  return { kind: s.gaveUp ? 'offline' : 'reconnecting', since: s.failingSince, failure: s.lastFailure };
}

// The requests that repeat by themselves: their successes and failures are
// what the connection state is made of.
const POLLED = new Set(['status', 'jobs', 'host', 'packages']);

export class ConnectionTracker {
  private state = initialConnection;
  private listeners = new Set<() => void>();
  // The polled requests whose last attempt failed.
  private failed = new Set<string>();

  constructor(private client: QueryClient) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ConnectionState => this.state;

  failing(): boolean {
    return this.state.failingSince !== null;
  }

  dispatch(e: ConnectionEvent): void {
    const next = connectionReducer(this.state, e);
    if (next === this.state) return;
    this.state = next;
    for (const listener of this.listeners) listener();
  }

  // Follows the polled queries until the returned function is called. The
  // server counts as answering once every one of them has succeeded again.
  // The jobs list, asked every few seconds while any fails, is the page's
  // way back: each time it succeeds, and whenever one that failed succeeds,
  // the others that failed are asked again.
  start(): () => void {
    const stop = this.client.getQueryCache().subscribe((event) => {
      const key = String(event.query.queryKey[0]);
      if (event.type !== 'updated' || !POLLED.has(key)) return;
      const action = event.action;
      if (action.type === 'success') {
        const recovered = this.failed.delete(key);
        if (this.failed.size === 0) this.dispatch({ type: 'ok' });
        else if (recovered || key === 'jobs')
          for (const other of this.failed) void this.client.invalidateQueries({ queryKey: [other] });
      } else if (action.type === 'failed' || action.type === 'error') {
        const error = action.error;
        if (isCancelledError(error) || !(error instanceof ApiError)) return;
        this.failed.add(key);
        this.dispatch({ type: action.type === 'failed' ? 'attempt-failed' : 'failed', at: Date.now(), error });
      }
    });
    const offline = () => this.dispatch({ type: 'browser-offline', at: Date.now() });
    const online = () => this.dispatch({ type: 'browser-online' });
    window.addEventListener('offline', offline);
    window.addEventListener('online', online);
    if (!navigator.onLine) offline();
    return () => {
      stop();
      window.removeEventListener('offline', offline);
      window.removeEventListener('online', online);
    };
  }
}

const trackers = new WeakMap<QueryClient, ConnectionTracker>();

export function connectionOf(client: QueryClient): ConnectionTracker {
  let tracker = trackers.get(client);
  if (tracker === undefined) {
    tracker = new ConnectionTracker(client);
    trackers.set(client, tracker);
  }
  return tracker;
}

// The connection state, following the polled queries while it is used.
export function useConnection(): ConnectionView {
  const tracker = connectionOf(useQueryClient());
  useEffect(() => tracker.start(), [tracker]);
  return connectionView(useSyncExternalStore(tracker.subscribe, tracker.getSnapshot));
}
