import { keepPreviousData, useQuery, useQueryClient } from '@tanstack/react-query';
import { apiClient, failureText, type Status } from './api';
import { packagesQuery } from './packages';
import { isChanging } from './units';

export interface Availability {
  // Why systemd or PackageKit could not be read; empty when they could.
  systemd: string;
  packages: string;
}

const available: Availability = { systemd: '', packages: '' };

// The verdict on the summary shown, and whether it is still being reached.
export interface AvailabilityVerdict extends Availability {
  checking: boolean;
}

// The summary absorbs what systemd and PackageKit cannot deliver: no services
// and no timers when systemd is out of reach, "no update" for every package
// when the update list cannot be read. Where it looks like that, the list
// routes, which answer with the failure, tell it from a true "none". When the
// update list can be read, that check is answered from the server's cache.
// `readPackages` reads the package list (the page's reads go through its query).
export async function checkAvailability(
  status: Status,
  signal?: AbortSignal,
  readPackages: (signal?: AbortSignal) => Promise<unknown> = apiClient.getPackages,
): Promise<Availability> {
  const failure = async (call: (signal?: AbortSignal) => Promise<unknown>): Promise<string> => {
    try {
      await call(signal);
      return '';
    } catch (err) {
      if (signal?.aborted) throw err;
      return failureText(err, 'unavailable');
    }
  };
  const [systemd, packages] = await Promise.all([
    unitsLookDown(status) ? failure(apiClient.getServices) : '',
    packagesLookDown(status) ? failure(readPackages) : '',
  ]);
  return { systemd, packages };
}

function unitsLookDown(status: Status): boolean {
  return status.services.length === 0 && status.timers.length === 0;
}

function packagesLookDown(status: Status): boolean {
  return status.packages.length > 0 && status.packages.every((p) => !p.hasUpdate);
}

// The check that goes with each summary, asked once the summary is shown so
// that it never delays it; the last verdict stays until the next one arrives.
export function useAvailability(status: Status | undefined, summaryAt: number): AvailabilityVerdict {
  const queryClient = useQueryClient();
  const needed = status !== undefined && (unitsLookDown(status) || packagesLookDown(status));
  // Read afresh, not from the cache: the verdict is on this summary's moment.
  const readPackages = () => queryClient.fetchQuery({ ...packagesQuery, staleTime: 0 });
  const { data, isPlaceholderData } = useQuery({
    queryKey: ['availability', summaryAt],
    queryFn: ({ signal }) => (status ? checkAvailability(status, signal, readPackages) : available),
    enabled: needed,
    placeholderData: keepPreviousData,
    staleTime: Infinity,
    gcTime: 0,
    retry: false,
    refetchInterval: false,
    refetchOnWindowFocus: false,
    refetchOnReconnect: false,
  });
  return needed && data !== undefined
    ? { ...data, checking: isPlaceholderData }
    : { ...available, checking: needed };
}

// How soon to ask again: every second while a unit's state is changing, so
// that the page shows where it settles (and offers what fits) at once.
export function summaryInterval(status: Status | undefined): number {
  const units = [...(status?.services ?? []), ...(status?.timers ?? [])];
  return units.some((u) => isChanging(u.activeState)) ? 1_000 : 30_000;
}
