import { useLayoutEffect, useRef, useState } from 'react';
import type { LogEntry } from '../lib/api';
import { formatLogTime, showDirectionControls, spansDays } from '../lib/format';
import { logColour } from '../lib/units';

// Syslog levels up to which the entries are shown.
const levels = [
  { max: 7, label: 'all' },
  { max: 4, label: 'warnings and worse' },
  { max: 3, label: 'errors' },
] as const;

// The open log panel of a service: the lines held, oldest first, kept in view
// at the newest one; the times carry dates when the lines span days.
export function LogPanel({
  entries,
  loading,
  following,
  onFollow,
}: {
  entries: LogEntry[] | undefined;
  loading: boolean;
  following: boolean;
  onFollow: (on: boolean) => void;
}) {
  const [max, setMax] = useState<number>(7);
  const panel = useRef<HTMLDivElement>(null);
  const shown = (entries ?? []).filter((e) => e.priority <= max);
  const withDate = entries !== undefined && spansDays(entries.map((e) => e.timestamp));

  useLayoutEffect(() => {
    const el = panel.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [entries, max]);

  return (
    <div
      ref={panel}
      data-testid="log-panel"
      className="max-h-64 overflow-y-auto border-t border-line bg-page px-4 py-3"
    >
      {loading && <p className="text-xs text-soft">Loading logs…</p>}
      {entries?.length === 0 && <p className="text-xs text-soft">No entries found.</p>}
      {entries !== undefined && entries.length > 0 && (
        <>
          <div className="sticky -top-3 -mt-3 mb-1 flex items-center justify-end gap-4 bg-page py-1.5 text-xs text-soft">
          <button
            type="button"
            aria-pressed={following}
            onClick={() => onFollow(!following)}
            className={`min-h-11 rounded-lg border px-2 sm:min-h-0 sm:py-0.5 ${following ? 'border-blue-500/25 bg-blue-500/15 text-busy' : 'border-field text-soft hover:text-fg'}`}
          >
            Follow
          </button>
          <label className="flex items-center gap-2">
            Show
            <select
              value={max}
              onChange={(e) => setMax(Number(e.target.value))}
              className="min-h-11 rounded-lg border border-field bg-card px-2 text-xs text-fg sm:min-h-0 sm:py-0.5"
            >
              {levels.map((l) => (
                <option key={l.max} value={l.max}>
                  {l.label}
                </option>
              ))}
            </select>
          </label>
          </div>
          {shown.length === 0 && <p className="text-xs text-soft">No entries at this level.</p>}
          <pre className="space-y-0.5 font-mono text-xs whitespace-pre-wrap wrap-anywhere text-log">
            {shown.map((entry, i) => (
              <span key={i} data-testid="log-entry" className={`block ${logColour(entry.priority)}`}>
                <span className="text-soft">{formatLogTime(entry.timestamp, withDate)}</span>{' '}
                <bdi>{showDirectionControls(entry.message)}</bdi>
              </span>
            ))}
          </pre>
        </>
      )}
    </div>
  );
}
