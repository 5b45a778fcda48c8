import { apiClient, type TimerStatus, type UnitStatus } from './api';
import { serviceFacts, timerFacts, unitNotFound, type UnitFacts } from './unitState';

export type UnitKind = 'service' | 'timer';

export function factsPrefix(kind: UnitKind, name: string) {
  return ['facts', kind, name] as const;
}

export function readFacts(kind: UnitKind, name: string, signal?: AbortSignal): Promise<UnitFacts> {
  return kind === 'service'
    ? apiClient.getServiceDetails(name, signal).then(serviceFacts)
    : apiClient.getTimerDetails(name, signal).then(timerFacts);
}

// A row's facts (since when, how it last ended), read once for each state
// the summary shows the unit in, and for a timer each time it has run again:
// between those they do not change. A unit systemd does not know has none.
// The row and the attention strip share them through this key.
export function factsQuery(kind: UnitKind, unit: UnitStatus | TimerStatus) {
  const moment = 'lastTriggerUSec' in unit ? unit.lastTriggerUSec : 0;
  const loadState = 'loadState' in unit ? unit.loadState : undefined;
  return {
    queryKey: [...factsPrefix(kind, unit.name), unit.activeState, unit.subState, moment] as const,
    queryFn: ({ signal }: { signal?: AbortSignal }) => readFacts(kind, unit.name, signal),
    enabled: !unitNotFound(loadState, unit.activeState),
    staleTime: Infinity,
    retry: false,
    refetchInterval: false as const,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  };
}
