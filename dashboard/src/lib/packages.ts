import { useQuery } from '@tanstack/react-query';
import { apiClient, type PackageRecord, type PackageResponse } from './api';
import { PACKAGES_KEY } from './queryClient';

// The package list's one query: the cards read its facts, and the check that
// tells an unreadable update list from "no update" reads it afresh through it.
export const packagesQuery = {
  queryKey: PACKAGES_KEY,
  queryFn: ({ signal }: { signal?: AbortSignal }) => apiClient.getPackages(signal),
};

// Asked alongside the summary at its settled pace, and again with it after a
// job or a Refresh; the cards work on with the summary alone when it fails.
export function usePackages() {
  return useQuery({ ...packagesQuery, refetchInterval: 30_000 });
}

export interface PackageFacts {
  // The host's version: null when the host does not have the package,
  // undefined when it is not known.
  installed?: string | null;
  security: boolean;
}

// What the package list adds to the summary's line for a package. Its facts
// count only while both say the same about the update: the two are read at
// different moments, and a list from before an update would otherwise show
// the old installed version next to the summary's "up to date".
export function packageFacts(pkg: PackageResponse, records: PackageRecord[] | undefined): PackageFacts {
  const record = records?.find((r) => r.name === pkg.name);
  if (record === undefined || record.hasUpdate !== pkg.hasUpdate || record.newVersion !== pkg.newVersion)
    return { security: false };
  return { installed: record.installedVersion, security: pkg.hasUpdate && record.security === true };
}
