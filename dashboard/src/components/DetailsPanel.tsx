import type { ServiceDetails } from '../lib/api';
import { formatBytes, formatUSec } from '../lib/format';
import { endText } from '../lib/unitState';

function Fact({ term, children }: { term: string; children: string }) {
  return (
    <div className="flex gap-2">
      <dt className="w-28 shrink-0 text-soft">{term}</dt>
      <dd className="min-w-0 wrap-break-word text-fg">{children}</dd>
    </div>
  );
}

export function DetailsPanel({ details, error }: { details: ServiceDetails | undefined; error: string }) {
  return (
    <div data-testid="details-panel" className="border-t border-line bg-page px-4 py-3 text-xs">
      {details === undefined && error === '' && <p className="text-soft">Loading details…</p>}
      {error !== '' && <p className="text-bad">{error}</p>}
      {details !== undefined && (
        <dl className="flex flex-col gap-1">
          <Fact term="Description">{details.description || '—'}</Fact>
          <Fact term={`${details.activeState} since`}>{formatUSec(details.stateChangeTimestamp)}</Fact>
          {details.activeState === 'failed' && (
            <Fact term="Exit">{[details.result, endText(details.execMainCode, details.execMainStatus)].filter(Boolean).join(', ')}</Fact>
          )}
          <Fact term="Restarts">{String(details.nRestarts)}</Fact>
          {details.memoryCurrent !== undefined && <Fact term="Memory">{formatBytes(details.memoryCurrent)}</Fact>}
          <Fact term="Unit file">{details.unitFileState || '—'}</Fact>
        </dl>
      )}
    </div>
  );
}
