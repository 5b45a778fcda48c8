import { useEffect, useState } from 'react';
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { ChevronDown, ChevronUp, Info, Play, RotateCw, Square } from './icons';
import { apiClient, failureText, type UnitStatus } from '../lib/api';
import { useItemAction } from '../lib/actions';
import { useFollowLogs } from '../lib/logs';
import { detailsKey, logsKey } from '../lib/queryClient';
import { DetailsPanel } from './DetailsPanel';
import { serviceActions } from '../lib/units';
import { ActionButton } from './ActionButton';
import { StateBadge } from './StateBadge';
import { UnitName } from './UnitName';
import { ItemError } from './ItemError';
import { LogPanel } from './LogPanel';

const actions = {
  start: { label: 'Start', icon: Play },
  stop: { label: 'Stop', icon: Square },
  restart: { label: 'Restart', icon: RotateCw },
} as const;

const calls = {
  start: apiClient.startService,
  stop: apiClient.stopService,
  restart: apiClient.restartService,
};

// Why the last log request failed, and when.
interface LogFailure {
  text: string;
  at: number;
}

// The open log panel and its request. Every opening asks anew and nothing
// else does: the lines are a snapshot taken at the operator's request, kept
// on screen while the next one loads (and for the page's life, so also at a
// later opening). How the request last ended goes to the row, whose error line
// keeps a failure after the panel closes.
function Logs({
  name,
  manager,
  following,
  onFollow,
  onOutcome,
}: {
  name: string;
  manager: boolean;
  following: boolean;
  onFollow: (on: boolean) => void;
  onOutcome: (failure: LogFailure | null) => void;
}) {
  const logs = useQuery({
    queryKey: logsKey(name),
    queryFn: () => apiClient.getServiceLogs(name, 100, { manager, cursor: true }),
    placeholderData: keepPreviousData,
    staleTime: 0,
    gcTime: Infinity,
    retry: false,
    refetchInterval: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  useFollowLogs(name, following, manager);
  const failure = logs.isError ? failureText(logs.error, 'Failed to load logs') : '';
  useEffect(() => {
    onOutcome(failure !== '' ? { text: failure, at: logs.errorUpdatedAt } : null);
  }, [failure, logs.errorUpdatedAt, onOutcome]);
  return <LogPanel entries={logs.data} loading={logs.isFetching} following={following} onFollow={onFollow} />;
}

// The open details panel and its request, asked at each opening like the logs.
function Details({ name }: { name: string }) {
  const details = useQuery({
    queryKey: detailsKey(name),
    queryFn: ({ signal }) => apiClient.getServiceDetails(name, signal),
    staleTime: 0,
    gcTime: Infinity,
    retry: false,
    refetchInterval: false,
    refetchOnWindowFocus: false,
  });
  return (
    <DetailsPanel
      details={details.data}
      error={details.isError ? failureText(details.error, 'Failed to load details') : ''}
    />
  );
}

// The panels' requests live in the panels, so that drawing a page of rows
// sets up no request state for panels nobody has opened.
export function ServiceRow({ service }: { service: UnitStatus }) {
  const { name, activeState, subState } = service;
  const action = useItemAction(name, calls, 'Action failed');
  const [open, setOpen] = useState(false);
  const [following, setFollowing] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [logFailure, setLogFailure] = useState<LogFailure | null>(null);
  // A failed unit's own lines seldom say why it failed; systemd's do.
  const manager = activeState === 'failed';
  // A failed log request writes into the row's error line as an action does,
  // until the row's next action starts.
  const logError = logFailure !== null && logFailure.at >= action.startedAt ? logFailure.text : '';

  const Chevron = open ? ChevronUp : ChevronDown;

  return (
    <div
      data-testid="service-row"
      data-name={name}
      className="overflow-hidden rounded-xl border border-line bg-card"
    >
      <div className="flex items-center gap-3 px-4 py-3">
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-2">
            <UnitName name={name} />
            <StateBadge state={activeState} variant="service" />
            {subState !== '' && subState !== activeState && (
              <span className="font-mono text-xs text-soft">{subState}</span>
            )}
          </div>
          <ItemError error={action.error} />
          <ItemError error={logError} />
        </div>
        <div className="flex shrink-0 items-center gap-1">
          {serviceActions(activeState).map((which) => (
            <ActionButton
              // Start and Stop take turns in one place: one button, so that
              // the focus stays on it when the state it acted on changes.
              key={which === 'restart' ? 'restart' : 'toggle'}
              label={actions[which].label}
              icon={actions[which].icon}
              pending={action.pending === which}
              confirm={which !== 'start'}
              onClick={() => action.run(which)}
            />
          ))}
          <button
            type="button"
            aria-label="Details"
            aria-expanded={detailsOpen}
            onClick={() => setDetailsOpen(!detailsOpen)}
            className="flex min-h-11 min-w-11 items-center justify-center gap-1 rounded-lg px-2 py-1.5 text-xs text-soft transition-colors duration-150 hover:bg-line hover:text-fg sm:min-h-0 sm:min-w-0"
          >
            <Info size={13} />
            <span className="hidden sm:inline">Details</span>
          </button>
          <button
            type="button"
            aria-expanded={open}
            onClick={() => setOpen(!open)}
            className="flex min-h-11 items-center gap-1 rounded-lg px-2 py-1.5 text-xs text-soft transition-colors duration-150 hover:bg-line hover:text-fg sm:min-h-0"
          >
            <Chevron size={13} />
            Logs
          </button>
        </div>
      </div>
      {detailsOpen && <Details name={name} />}
      {open && (
        <Logs
          name={name}
          manager={manager}
          following={following}
          onFollow={setFollowing}
          onOutcome={setLogFailure}
        />
      )}
    </div>
  );
}
