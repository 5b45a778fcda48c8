import { CircleArrowUp, CircleCheck } from 'lucide-react';
import { apiClient, type PackageResponse } from '../lib/api';
import { useItemAction } from '../lib/actions';
import { busyButton } from '../lib/busy';
import { ItemError } from './ItemError';

const calls = { update: apiClient.updatePackage };

export function PackageCard({ pkg }: { pkg: PackageResponse }) {
  const update = useItemAction(pkg.name, calls, 'Update failed');
  const pending = update.pending !== null;

  return (
    <div
      data-testid="package-card"
      data-name={pkg.name}
      className="flex items-start gap-3 rounded-xl border border-zinc-800 bg-zinc-900 p-4"
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          {pkg.hasUpdate ? (
            <CircleArrowUp size={15} aria-label="Update available" className="shrink-0 text-amber-400" />
          ) : (
            <CircleCheck size={15} aria-label="Up to date" className="shrink-0 text-emerald-500" />
          )}
          <span className="truncate font-mono text-sm text-white" title={pkg.name}>
            {pkg.name}
          </span>
        </div>
        {pkg.hasUpdate && pkg.newVersion && (
          <p className="mt-1 truncate pl-5 text-xs text-amber-400">→ {pkg.newVersion}</p>
        )}
        <ItemError error={update.error} />
      </div>
      {pkg.hasUpdate && (
        <button
          type="button"
          {...busyButton(pending, () => update.run('update'))}
          className="min-w-16 shrink-0 rounded-lg border border-amber-500/20 bg-amber-500/10 px-3 py-1 text-xs text-amber-400 transition-colors duration-150 not-aria-disabled:hover:bg-amber-500/20 aria-disabled:opacity-40"
        >
          {pending ? '…' : 'Update'}
        </button>
      )}
    </div>
  );
}
