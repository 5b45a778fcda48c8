import { useState } from 'react';
import { Clock, Play, Square } from 'lucide-react';
import { apiClient, failureText, type TimerStatus } from '../lib/api';
import { formatUSec } from '../lib/format';
import { useRefreshSummary } from '../lib/session';
import { timerAction, type TimerAction } from '../lib/units';
import { ActionButton } from './ActionButton';
import { StateBadge } from './StateBadge';
import { UnitName } from './UnitName';
import { ItemError } from './ItemError';

export function TimerRow({ timer }: { timer: TimerStatus }) {
  const refreshSummary = useRefreshSummary();
  const [pending, setPending] = useState<TimerAction | null>(null);
  const [error, setError] = useState('');
  const { name, activeState, lastTriggerUSec, nextElapseUSecRealtime } = timer;
  const action = timerAction(activeState);

  async function run(which: TimerAction) {
    setError('');
    setPending(which);
    try {
      await (which === 'start' ? apiClient.startTimer(name) : apiClient.stopTimer(name));
      refreshSummary();
    } catch (err) {
      setError(failureText(err, 'Action failed'));
    } finally {
      setPending(null);
    }
  }

  return (
    <div
      data-testid="timer-row"
      data-name={name}
      className="flex items-center gap-3 rounded-xl border border-zinc-800 bg-zinc-900 px-4 py-3"
    >
      <Clock size={15} className="shrink-0 text-zinc-500" />
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-2">
          <UnitName name={name} />
          <StateBadge state={activeState} variant="timer" />
        </div>
        {(lastTriggerUSec > 0 || nextElapseUSecRealtime > 0) && (
          <div className="mt-1 flex flex-wrap gap-x-4 text-xs">
            {lastTriggerUSec > 0 && <span className="text-zinc-500">Last: {formatUSec(lastTriggerUSec)}</span>}
            {nextElapseUSecRealtime > 0 && (
              <span className="text-zinc-400">Next: {formatUSec(nextElapseUSecRealtime)}</span>
            )}
          </div>
        )}
        <ItemError error={error} />
      </div>
      <ActionButton
        label={action === 'stop' ? 'Stop' : 'Start'}
        icon={action === 'stop' ? Square : Play}
        pending={pending === action}
        onClick={() => void run(action)}
      />
    </div>
  );
}
