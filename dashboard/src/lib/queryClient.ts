import { QueryClient } from '@tanstack/react-query';

export const STATUS_KEY = ['status'] as const;
export const HOST_KEY = ['host'] as const;
export const PACKAGES_KEY = ['packages'] as const;

export function detailsKey(name: string) {
  return ['details', name] as const;
}
export const JOBS_KEY = ['jobs'] as const;

export function logsKey(name: string) {
  return ['logs', name] as const;
}

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: 1,
        staleTime: 20_000,
        refetchInterval: 30_000,
        refetchIntervalInBackground: false,
        refetchOnWindowFocus: true,
        refetchOnReconnect: true,
        gcTime: 5 * 60_000,
      },
    },
  });
}
