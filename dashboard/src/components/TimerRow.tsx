import { useRef, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { Clock, Play, Square } from './icons';
import { apiClient, type TimerStatus } from '../lib/api';
import { useUnitAction } from '../lib/actions';
import { rowId } from '../lib/attention';
import { factsQuery } from '../lib/facts';
import { useNow } from '../lib/now';
import { outcomeLine, stateKey } from '../lib/outcome';
import { timerAction } from '../lib/units';
import { timerLine, unitNotFound } from '../lib/unitState';
import { ConfirmSheet } from './ConfirmSheet';
import { entryControl, RowActions } from './RowActions';
import { RowBody, rowFrame, UnitBadge } from './RowBody';
import { StatusLine } from './StatusLine';
import { UnitName } from './UnitName';

const calls = { start: apiClient.startTimer, stop: apiClient.stopTimer };

export function TimerRow({
  timer,
  summaryAt = 0,
  highlighted = false,
}: {
  timer: TimerStatus;
  summaryAt?: number;
  highlighted?: boolean;
}) {
  const { name, activeState, subState } = timer;
  const now = useNow(15_000);
  const facts = useQuery(factsQuery('timer', timer)).data;
  const action = useUnitAction('timer', name, calls, { state: stateKey(activeState, subState), at: summaryAt });
  const [asking, setAsking] = useState(false);
  const rowRef = useRef<HTMLDivElement>(null);
  const notFound = unitNotFound(facts?.loadState, activeState);
  const offered = timerAction(activeState);
  const label = offered === 'stop' ? 'Stop' : 'Start';
  const outcome = outcomeLine(action.outcome);
  const { last, next } = timerLine(timer, facts, now);

  return (
    <div
      id={rowId('timer', name)}
      ref={rowRef}
      tabIndex={-1}
      data-testid="timer-row"
      data-name={name}
      data-highlighted={highlighted || undefined}
      className={rowFrame(highlighted)}
    >
      <RowBody
        icon={<Clock size={15} className="shrink-0 text-soft" />}
        name={<UnitName name={name} />}
        badge={
<UnitBadge state={activeState} notFound={notFound} variant="timer" />
        }
        lines={
          notFound ? (
            <StatusLine text="systemd has no unit of this name" tone="soft" />
          ) : (
            <>
              {outcome !== null && <StatusLine {...outcome} />}
              <div data-testid="timer-runs" className="mt-1 flex flex-wrap gap-x-4 text-xs">
                <span className={last.tone === 'bad' ? 'text-bad' : 'text-soft'}>{last.text}</span>
                <span className="text-soft">{next}</span>
              </div>
            </>
          )
        }
        actions={
          <RowActions
            unit={name}
            entries={
              notFound
                ? []
                : [
                    {
                      key: 'toggle',
                      label,
                      name: `${label} ${name}`,
                      icon: offered === 'stop' ? Square : Play,
                      pending: action.pending === offered,
                      onSelect: () => (offered === 'stop' ? setAsking(true) : action.run('start')),
                    },
                  ]
            }
          />
        }
      />
      {asking && (
        <ConfirmSheet
          title={`Stop ${name}?`}
          confirmLabel="Stop"
          tone="danger"
          onClose={() => setAsking(false)}
          returnFocus={() => entryControl(rowRef.current, 'toggle')}
          onConfirm={() => {
            setAsking(false);
            action.run('stop');
          }}
        >
          <p className="text-sm text-soft">systemd stops the timer: its service is not started again until the timer is.</p>
        </ConfirmSheet>
      )}
    </div>
  );
}
