import type { ReactNode } from 'react';
import { useMedia, WIDE } from '../lib/media';
import type { BadgeVariant } from '../lib/units';
import { StateBadge } from './StateBadge';

// The frame of a row or card, with the ring that an attention link leaves on it.
export function rowFrame(highlighted: boolean): string {
  return `scroll-mt-4 rounded-xl border bg-card outline-none transition-shadow duration-150 ${highlighted ? 'border-warn ring-2 ring-warn/60' : 'border-line'}`;
}

// A unit's state badge; "not found" for a name systemd has no unit for.
export function UnitBadge({ state, notFound, variant }: { state: string; notFound: boolean; variant: BadgeVariant }) {
  return (
    <StateBadge state={notFound ? 'not-found' : state} label={notFound ? 'not found' : undefined} variant={variant} />
  );
}

// A unit row's top part. From 40rem: the name and state badge, the status
// lines below them, the buttons on the right. Below it, a card of two lines:
// the name alone on the first (so that it is never squeezed into a column
// and broken), the badge and the actions menu on the second, then the lines.
export function RowBody({
  icon,
  name,
  badge,
  lines,
  actions,
}: {
  icon?: ReactNode;
  name: ReactNode;
  badge: ReactNode;
  lines: ReactNode;
  actions: ReactNode;
}) {
  if (useMedia(WIDE))
    return (
      <div className="flex items-center gap-3 px-4 py-3">
        {icon}
        <div className="min-w-0 flex-1">
          <div className="flex flex-wrap items-center gap-x-2 gap-y-1">
            {name}
            {badge}
          </div>
          {lines}
        </div>
        {actions}
      </div>
    );
  return (
    <div className="px-4 py-3">
      <div className="flex items-center gap-2">
        {icon}
        {name}
      </div>
      <div className="mt-1 flex items-start gap-2">
        <div className="min-w-0 flex-1 pt-2.5">
          {badge}
          {lines}
        </div>
        {actions}
      </div>
    </div>
  );
}
