import type { ConnectionView } from '../lib/connection';
import { useNow } from '../lib/now';

const dot = {
  live: 'bg-emerald-500',
  polling: 'bg-emerald-500',
  reconnecting: 'bg-amber-500',
  offline: 'bg-red-500',
} as const;

function clock(ms: number): string {
  return new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function age(at: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - at) / 1_000));
  return seconds < 120 ? `${seconds} s` : `${Math.floor(seconds / 60)} min`;
}

// How the page hears from the server, and how old the state shown is.
export function ConnectionIndicator({ view, dataAt }: { view: ConnectionView; dataAt: number }) {
  const now = useNow(1_000);
  const label =
    view.kind === 'live'
      ? 'Live'
      : view.kind === 'polling'
        ? 'Polling'
        : view.kind === 'reconnecting'
          ? 'Reconnecting…'
          : `Offline since ${clock(view.since ?? now)}`;
  return (
    <p data-testid="connection" data-kind={view.kind} className="flex items-center gap-1.5 text-xs text-soft">
      <span aria-hidden="true" className={`inline-block size-2 shrink-0 rounded-full ${dot[view.kind]}`} />
      <span data-testid="connection-state">{label}</span>
      {dataAt > 0 && (
        <>
          <span aria-hidden="true">·</span>
          <span data-testid="updated-ago">updated {age(dataAt, now)} ago</span>
        </>
      )}
    </p>
  );
}
