import { Clock, Play, Square } from './icons';
import { apiClient, type TimerStatus } from '../lib/api';
import { useItemAction } from '../lib/actions';
import { formatUSec } from '../lib/format';
import { timerAction } from '../lib/units';
import { ActionButton } from './ActionButton';
import { StateBadge } from './StateBadge';
import { UnitName } from './UnitName';
import { ItemError } from './ItemError';

const calls = { start: apiClient.startTimer, stop: apiClient.stopTimer };

export function TimerRow({ timer }: { timer: TimerStatus }) {
  const { name, activeState, lastTriggerUSec, nextElapseUSecRealtime } = timer;
  const action = useItemAction(name, calls, 'Action failed');
  const offered = timerAction(activeState);

  return (
    <div
      data-testid="timer-row"
      data-name={name}
      className="flex items-center gap-3 rounded-xl border border-line bg-card px-4 py-3"
    >
      <Clock size={15} className="shrink-0 text-soft" />
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <UnitName name={name} />
          <StateBadge state={activeState} variant="timer" />
        </div>
        {(lastTriggerUSec > 0 || nextElapseUSecRealtime > 0) && (
          <div className="mt-1 flex flex-wrap gap-x-4 text-xs">
            {lastTriggerUSec > 0 && <span className="text-soft">Last: {formatUSec(lastTriggerUSec)}</span>}
            {nextElapseUSecRealtime > 0 && (
              <span className="text-soft">Next: {formatUSec(nextElapseUSecRealtime)}</span>
            )}
          </div>
        )}
        <ItemError error={action.error} />
      </div>
      <ActionButton
        label={offered === 'stop' ? 'Stop' : 'Start'}
        icon={offered === 'stop' ? Square : Play}
        pending={action.pending === offered}
        confirm={offered === 'stop'}
        onClick={() => action.run(offered)}
      />
    </div>
  );
}
