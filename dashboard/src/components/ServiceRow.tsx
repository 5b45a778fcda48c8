import { useState } from 'react';
import { ChevronDown, ChevronUp, Play, RotateCw, Square } from 'lucide-react';
import { apiClient, failureText, type LogEntry, type UnitStatus } from '../lib/api';
import { formatLogTime } from '../lib/format';
import { useRefreshSummary } from '../lib/session';
import { logColour, serviceActions, type ServiceAction } from '../lib/units';
import { ActionButton } from './ActionButton';
import { StateBadge } from './StateBadge';
import { UnitName } from './UnitName';
import { ItemError } from './ItemError';

const actions = {
  start: { label: 'Start', icon: Play, call: apiClient.startService },
  stop: { label: 'Stop', icon: Square, call: apiClient.stopService },
  restart: { label: 'Restart', icon: RotateCw, call: apiClient.restartService },
} as const;

export function ServiceRow({ service }: { service: UnitStatus }) {
  const refreshSummary = useRefreshSummary();
  const [pending, setPending] = useState<ServiceAction | null>(null);
  const [error, setError] = useState('');
  const [logs, setLogs] = useState<LogEntry[] | null>(null);
  const [open, setOpen] = useState(false);
  const [loadingLogs, setLoadingLogs] = useState(false);
  const { name, activeState, subState } = service;

  async function run(action: ServiceAction) {
    setError('');
    setPending(action);
    try {
      await actions[action].call(name);
      refreshSummary();
    } catch (err) {
      setError(failureText(err, 'Action failed'));
    } finally {
      setPending(null);
    }
  }

  async function toggleLogs() {
    if (open) {
      setOpen(false);
      return;
    }
    setLoadingLogs(true);
    setOpen(true);
    try {
      setLogs(await apiClient.getServiceLogs(name, 100));
    } catch (err) {
      setError(failureText(err, 'Failed to load logs'));
    } finally {
      setLoadingLogs(false);
    }
  }

  const Chevron = open ? ChevronUp : ChevronDown;

  return (
    <div
      data-testid="service-row"
      data-name={name}
      className="overflow-hidden rounded-xl border border-zinc-800 bg-zinc-900"
    >
      <div className="flex items-center gap-3 px-4 py-3">
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <UnitName name={name} />
            <StateBadge state={activeState} variant="service" />
            {subState !== '' && subState !== activeState && (
              <span className="font-mono text-xs text-zinc-600">{subState}</span>
            )}
          </div>
          <ItemError error={error} />
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {serviceActions(activeState).map((action) => (
            <ActionButton
              key={action}
              label={actions[action].label}
              icon={actions[action].icon}
              pending={pending === action}
              onClick={() => void run(action)}
            />
          ))}
          <button
            type="button"
            aria-expanded={open}
            onClick={() => void toggleLogs()}
            className="flex items-center gap-1 rounded-lg px-2 py-1.5 text-xs text-zinc-500 transition-colors duration-150 hover:bg-zinc-800 hover:text-zinc-300"
          >
            <Chevron size={13} />
            Logs
          </button>
        </div>
      </div>
      {open && (
        <div
          data-testid="log-panel"
          className="max-h-64 overflow-y-auto border-t border-zinc-800 bg-zinc-950 px-4 py-3"
        >
          {loadingLogs && <p className="text-xs text-zinc-500">Loading logs…</p>}
          {logs !== null && logs.length === 0 && <p className="text-xs text-zinc-500">No entries found.</p>}
          {logs !== null && logs.length > 0 && (
            <pre className="space-y-0.5 font-mono text-xs whitespace-pre-wrap wrap-anywhere text-zinc-300">
              {logs.map((entry, i) => (
                <span key={i} data-testid="log-entry" className={`block ${logColour(entry.priority)}`}>
                  <span className="text-zinc-600">{formatLogTime(entry.timestamp)}</span> {entry.message}
                </span>
              ))}
            </pre>
          )}
        </div>
      )}
    </div>
  );
}
