import { useEffect, useSyncExternalStore } from 'react';

// The page's screens by address: the dashboard at "/", the sign-in screen at
// "/login"; any other address the server answers with the page leads to "/".
// Moves within the page go through the browser's history, so that Back and
// Forward move between the screens as they would between pages.
export type Screen = 'dashboard' | 'login' | 'elsewhere';

// Letters in either case, escapes decoded (an escaped slash stays one) and
// slashes at the end ignored.
export function screenOf(pathname: string): Screen {
  const path = pathname
    .split('/')
    .map((part) => {
      try {
        return decodeURIComponent(part).replaceAll('/', '%2F');
      } catch {
        return part;
      }
    })
    .join('/');
  if (/^\/*$/.test(path)) return 'dashboard';
  if (/^\/login\/*$/i.test(path)) return 'login';
  return 'elsewhere';
}

const moved = new Set<() => void>();

function subscribe(listener: () => void): () => void {
  moved.add(listener);
  window.addEventListener('popstate', listener);
  return () => {
    moved.delete(listener);
    window.removeEventListener('popstate', listener);
  };
}

// A new entry in the history, or with `replace` the current one changed.
export function navigate(to: string, { replace = false }: { replace?: boolean } = {}): void {
  if (replace) history.replaceState(null, '', to);
  else history.pushState(null, '', to);
  for (const listener of moved) listener();
}

// The current address's path, rendered anew whenever it changes.
export function usePathname(): string {
  return useSyncExternalStore(subscribe, () => location.pathname);
}

// Takes the place of the current address with `to` once it is on screen.
export function Redirect({ to }: { to: string }): null {
  useEffect(() => navigate(to, { replace: true }), [to]);
  return null;
}
