import type { PackageLine } from '../lib/packageState';
import { ConfirmSheet } from './ConfirmSheet';

// What an update will change, as far as the page knows it. The server's
// plan (every package the transaction installs, updates or removes, and the
// units restarted after it) goes here once the server can give it.
export interface UpdatePlan {
  changes: Array<{ name: string; from: string | null; to: string | null; action: string; managed: boolean }>;
  restarts: string[];
}

export function UpdateSheet({
  name,
  line,
  plan,
  onConfirm,
  onClose,
  returnFocus,
}: {
  name: string;
  line: PackageLine;
  plan?: UpdatePlan;
  onConfirm: () => void;
  onClose: () => void;
  returnFocus?: () => HTMLElement | null | undefined;
}) {
  return (
    <ConfirmSheet title={`Update ${name}?`} confirmLabel="Update" tone="update" onConfirm={onConfirm} onClose={onClose} returnFocus={returnFocus}>
      <div data-testid="update-plan" className="flex flex-col gap-2 text-sm">
        <p className={line.security ? 'text-warn' : 'text-soft'}>{line.text}</p>
        {plan !== undefined && (
          <>
            <ul className="flex flex-col gap-1 font-mono text-xs">
              {plan.changes.map((c) => (
                <li key={c.name} className="wrap-break-word">
                  {c.action} {c.name} {c.from ?? ''} {c.to ? `→ ${c.to}` : ''}
                  {!c.managed && <span className="text-soft"> (not managed)</span>}
                </li>
              ))}
            </ul>
            {plan.restarts.length > 0 && (
              <p className="text-soft">Then restarted: {plan.restarts.join(', ')}</p>
            )}
          </>
        )}
        <p className="text-soft">PackageKit installs it; the service configured for it is restarted afterwards.</p>
      </div>
    </ConfirmSheet>
  );
}
