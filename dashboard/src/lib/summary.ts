import { apiClient, failureText, type Status } from './api';
import { isChanging } from './units';

export interface Summary {
  status: Status;
  // Why systemd or PackageKit could not be read; empty when they could.
  systemdUnavailable: string;
  packagesUnavailable: string;
}

// The summary absorbs what systemd and PackageKit cannot deliver: no services
// and no timers when systemd is out of reach, "no update" for every package
// when the update list cannot be read. Where it looks like that, the list
// routes, which answer with the failure, tell it from a true "none". When the
// update list can be read, that check is answered from the server's cache.
export async function fetchSummary(signal?: AbortSignal): Promise<Summary> {
  const status = await apiClient.getStatus(signal);
  const failure = async (call: (signal?: AbortSignal) => Promise<unknown>): Promise<string> => {
    try {
      await call(signal);
      return '';
    } catch (err) {
      if (signal?.aborted) throw err;
      return failureText(err, 'unavailable');
    }
  };
  const unitsLookDown = status.services.length === 0 && status.timers.length === 0;
  const packagesLookDown = status.packages.length > 0 && status.packages.every((p) => !p.hasUpdate);
  const [systemdUnavailable, packagesUnavailable] = await Promise.all([
    unitsLookDown ? failure(apiClient.getServices) : '',
    packagesLookDown ? failure(apiClient.getPackages) : '',
  ]);
  return { status, systemdUnavailable, packagesUnavailable };
}

// How soon to ask again: every second while a unit's state is changing, so
// that the page shows where it settles (and offers what fits) at once.
export function summaryInterval(summary: Summary | undefined): number {
  const units = [...(summary?.status.services ?? []), ...(summary?.status.timers ?? [])];
  return units.some((u) => isChanging(u.activeState)) ? 1_000 : 30_000;
}
