import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { keepPreviousData, useQuery } from '@tanstack/react-query';
import { ChevronDown, ChevronUp, Info, Play, RotateCw, Square } from './icons';
import { apiClient, failureText, type UnitStatus } from '../lib/api';
import { useUnitAction } from '../lib/actions';
import { rowId } from '../lib/attention';
import { factsQuery } from '../lib/facts';
import { useFollowLogs } from '../lib/logs';
import { useNow } from '../lib/now';
import { outcomeLine, stateKey, type UnitAction } from '../lib/outcome';
import { detailsKey, logsKey } from '../lib/queryClient';
import { flapping, serviceLine, unitNotFound } from '../lib/unitState';
import { DetailsPanel } from './DetailsPanel';
import { serviceActions } from '../lib/units';
import { ConfirmSheet } from './ConfirmSheet';
import { entryControl, RowActions, type RowEntry } from './RowActions';
import { RowBody, rowFrame, UnitBadge } from './RowBody';
import { StatusLine } from './StatusLine';
import { UnitName } from './UnitName';
import { ItemError } from './ItemError';
import { LogPanel } from './LogPanel';

const actions = {
  start: { label: 'Start', icon: Play },
  stop: { label: 'Stop', icon: Square },
  restart: { label: 'Restart', icon: RotateCw },
} as const;

// What the question before Stop and Restart says will happen.
const consequence = {
  stop: 'systemd stops the unit. It stays stopped until it is started again.',
  restart: 'systemd stops the unit and starts it again.',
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

// Escape closes the open panel (the one holding the focus, else the one
// opened last) and puts the focus back on the control that opened it.
function usePanelEscape(panels: Record<'logs' | 'details', { open: boolean; close: () => void }>) {
  const last = useRef<'logs' | 'details'>('logs');
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Escape' || (e.target as Element).closest('dialog, [role=menu]')) return;
    const inside = (e.target as Element).closest<HTMLElement>('[data-panel]')?.dataset.panel as
      | 'logs'
      | 'details'
      | undefined;
    const which = inside ?? (panels[last.current].open ? last.current : last.current === 'logs' ? 'details' : 'logs');
    if (!panels[which].open) return;
    e.preventDefault();
    panels[which].close();
    const row = e.currentTarget;
    requestAnimationFrame(() => entryControl(row, which)?.focus());
  };
  return { onKeyDown, opened: (which: 'logs' | 'details') => (last.current = which) };
}

// The panels' requests live in the panels, so that drawing a page of rows
// sets up no request state for panels nobody has opened.
export function ServiceRow({
  service,
  summaryAt = 0,
  highlighted = false,
}: {
  service: UnitStatus;
  summaryAt?: number;
  highlighted?: boolean;
}) {
  const { name, activeState, subState, loadState } = service;
  const now = useNow(15_000);
  const facts = useQuery(factsQuery('service', service)).data;
  const action = useUnitAction('service', name, calls, { state: stateKey(activeState, subState), at: summaryAt });
  const [asking, setAsking] = useState<'stop' | 'restart' | null>(null);
  const [open, setOpen] = useState(false);
  const [following, setFollowing] = useState(false);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [logFailure, setLogFailure] = useState<LogFailure | null>(null);
  const [logFailureSeen, setLogFailureSeen] = useState(0);
  const rowRef = useRef<HTMLDivElement>(null);
  const notFound = unitNotFound(loadState, activeState);
  // A failed unit's own lines seldom say why it failed; systemd's do.
  const manager = activeState === 'failed';
  // A failed log request writes into the row's error line until the row's next action starts.
  const logError = logFailure !== null && logFailure.at >= logFailureSeen ? logFailure.text : '';
  const escape = usePanelEscape({
    logs: { open, close: () => setOpen(false) },
    details: { open: detailsOpen, close: () => setDetailsOpen(false) },
  });

  const run = (which: UnitAction) => {
    setLogFailureSeen(Date.now());
    action.run(which);
  };
  const entries: RowEntry[] = notFound
    ? []
    : serviceActions(activeState).map((which) => ({
        // Start and Stop take turns in one place: one button, so that the
        // focus stays on it when the state it acted on changes.
        key: which === 'restart' ? 'restart' : 'toggle',
        label: actions[which].label,
        name: `${actions[which].label} ${name}`,
        icon: actions[which].icon,
        pending: action.pending === which,
        onSelect: () => (which === 'start' ? run(which) : setAsking(which)),
      }));
  if (!notFound)
    entries.push({
      key: 'details',
      label: 'Details',
      name: `Details for ${name}`,
      icon: Info,
      expanded: detailsOpen,
      onSelect: () => {
        if (!detailsOpen) escape.opened('details');
        setDetailsOpen(!detailsOpen);
      },
    });
  entries.push({
    key: 'logs',
    label: 'Logs',
    name: `Logs for ${name}`,
    icon: open ? ChevronUp : ChevronDown,
    expanded: open,
    onSelect: () => {
      if (!open) escape.opened('logs');
      setOpen(!open);
    },
  });

  const line = outcomeLine(action.outcome) ?? serviceLine(service, facts, now);
  const flaps = flapping(service);

  return (
    <div
      id={rowId('service', name)}
      ref={rowRef}
      tabIndex={-1}
      data-testid="service-row"
      data-name={name}
      data-highlighted={highlighted || undefined}
      onKeyDown={escape.onKeyDown}
      className={`overflow-hidden ${rowFrame(highlighted)}`}
    >
      <RowBody
        name={<UnitName name={name} />}
        badge={
<UnitBadge state={activeState} notFound={notFound} variant="service" />
        }
        lines={
          <>
            <StatusLine {...line} />
            {flaps !== null && (
              <p data-testid="flapping" className="mt-0.5 text-xs text-warn">
                Restarted {flaps} times in 10 minutes
              </p>
            )}
            <ItemError error={logError} />
          </>
        }
        actions={<RowActions unit={name} entries={entries} />}
      />
      {detailsOpen && (
        <div data-panel="details">
          <Details name={name} />
        </div>
      )}
      {open && (
        <div data-panel="logs">
          <Logs name={name} manager={manager} following={following} onFollow={setFollowing} onOutcome={setLogFailure} />
        </div>
      )}
      {asking !== null && (
        <ConfirmSheet
          title={`${actions[asking].label} ${name}?`}
          confirmLabel={actions[asking].label}
          tone={asking === 'stop' ? 'danger' : 'update'}
          onClose={() => setAsking(null)}
          returnFocus={() => entryControl(rowRef.current, asking === 'restart' ? 'restart' : 'toggle')}
          onConfirm={() => {
            setAsking(null);
            run(asking);
          }}
        >
          <p className="text-sm text-soft">{consequence[asking]}</p>
        </ConfirmSheet>
      )}
    </div>
  );
}
