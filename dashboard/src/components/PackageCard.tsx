import { useEffect, useRef } from 'react';
import { CircleArrowUp, CircleCheck, CircleHelp } from 'lucide-react';
import { apiClient, type PackageResponse } from '../lib/api';
import { useItemAction } from '../lib/actions';
import { busyButton } from '../lib/busy';
import { ItemError } from './ItemError';

const calls = { update: apiClient.updatePackage };

// `unknown`: the update list could not be read, so "no update" means nothing.
export function PackageCard({ pkg, unknown = false }: { pkg: PackageResponse; unknown?: boolean }) {
  const update = useItemAction(pkg.name, calls, 'Update failed');
  const pending = update.pending !== null;
  const card = useRef<HTMLDivElement>(null);
  const buttonHadFocus = useRef(false);

  // The Update button goes once the package is up to date. If the focus went
  // with it, the card takes it, rather than the keyboard starting over at the
  // top of the page.
  useEffect(() => {
    if (pkg.hasUpdate || !buttonHadFocus.current) return;
    buttonHadFocus.current = false;
    if (document.activeElement === document.body || document.activeElement === null) card.current?.focus();
  }, [pkg.hasUpdate]);

  return (
    <div
      data-testid="package-card"
      data-name={pkg.name}
      ref={card}
      tabIndex={-1}
      className="flex items-start gap-3 rounded-xl border border-line bg-card p-4"
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          {pkg.hasUpdate ? (
            <CircleArrowUp size={15} aria-label="Update available" className="shrink-0 text-warn" />
          ) : unknown ? (
            <CircleHelp size={15} aria-label="Update state unknown" className="shrink-0 text-soft" />
          ) : (
            <CircleCheck size={15} aria-label="Up to date" className="shrink-0 text-ok" />
          )}
          <span className="truncate font-mono text-sm text-fg" title={pkg.name}>
            {pkg.name}
          </span>
        </div>
        {pkg.hasUpdate && pkg.newVersion && (
          <p className="mt-1 truncate pl-5 text-xs text-warn">→ {pkg.newVersion}</p>
        )}
        <ItemError error={update.error} />
      </div>
      {pkg.hasUpdate && (
        <button
          type="button"
          aria-label="Update"
          onFocus={() => (buttonHadFocus.current = true)}
          onBlur={(e) => {
            // Focus moved on to another control; going away with the button is no move.
            if (e.relatedTarget !== null) buttonHadFocus.current = false;
          }}
          {...busyButton(pending, () => update.run('update'))}
          className="min-h-11 min-w-16 shrink-0 rounded-lg sm:min-h-0 border border-amber-500/20 bg-amber-500/10 px-3 py-1 text-xs text-warn transition-colors duration-150 not-aria-disabled:hover:bg-amber-500/20 aria-disabled:opacity-40"
        >
          {pending ? '…' : 'Update'}
        </button>
      )}
    </div>
  );
}
