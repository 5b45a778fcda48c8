import { useSyncExternalStore } from 'react';

// The page's clock, read anew every `period` ms by whatever shows a time
// relative to it; one timer per period for the whole page.
const clocks = new Map<number, { now: number; listeners: Set<() => void>; timer?: ReturnType<typeof setInterval> }>();

function clock(period: number) {
  let c = clocks.get(period);
  if (c === undefined) {
    c = { now: Date.now(), listeners: new Set() };
    clocks.set(period, c);
  }
  return c;
}

export function useNow(period: number): number {
  const c = clock(period);
  return useSyncExternalStore(
    (listener) => {
      c.listeners.add(listener);
      if (c.timer === undefined) {
        c.now = Date.now();
        c.timer = setInterval(() => {
          c.now = Date.now();
          for (const l of c.listeners) l();
        }, period);
      }
      return () => {
        c.listeners.delete(listener);
        if (c.listeners.size === 0) {
          clearInterval(c.timer);
          c.timer = undefined;
        }
      };
    },
    () => c.now,
  );
}
