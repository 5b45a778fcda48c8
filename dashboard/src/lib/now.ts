import { useSyncExternalStore } from 'react';

// The page's clock, read anew every `period` ms by whatever shows a time
// relative to it; one timer per period for the whole page, running while
// anything shows such a time.
interface Clock {
  now: number;
  subscribe: (listener: () => void) => () => void;
  snapshot: () => number;
}

const clocks = new Map<number, Clock>();

function clock(period: number): Clock {
  const found = clocks.get(period);
  if (found !== undefined) return found;
  const listeners = new Set<() => void>();
  let timer: ReturnType<typeof setInterval> | undefined;
  const c: Clock = {
    now: Date.now(),
    subscribe: (listener) => {
      listeners.add(listener);
      timer ??= setInterval(() => {
        c.now = Date.now();
        for (const l of listeners) l();
      }, period);
      return () => {
        listeners.delete(listener);
        if (listeners.size === 0) {
          clearInterval(timer);
          timer = undefined;
        }
      };
    },
    snapshot: () => c.now,
  };
  clocks.set(period, c);
  return c;
}

export function useNow(period: number): number {
  const c = clock(period);
  return useSyncExternalStore(c.subscribe, c.snapshot);
}
