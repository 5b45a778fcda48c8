import { useCallback, useSyncExternalStore } from 'react';

// Whether a media query holds, followed as it changes (a turned phone, a zoom).
export function useMedia(query: string): boolean {
  const subscribe = useCallback(
    (listener: () => void) => {
      const list = matchMedia(query);
      list.addEventListener('change', listener);
      return () => list.removeEventListener('change', listener);
    },
    [query],
  );
  return useSyncExternalStore(subscribe, () => matchMedia(query).matches);
}

// From 40rem of window width rows lay out in one line with labelled
// buttons; below it each row is a card of two lines with an actions menu.
export const WIDE = '(min-width: 40rem)';
