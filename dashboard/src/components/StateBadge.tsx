import { badgeColours, type BadgeVariant } from '../lib/units';

export function StateBadge({ state, variant }: { state: string; variant: BadgeVariant }) {
  const c = badgeColours(state, variant);
  return (
    <span
      data-testid="state-badge"
      className={`inline-flex min-h-5.5 items-center rounded-full border px-2 py-0.5 font-mono text-xs leading-4 ${c.fill} ${c.text} ${c.border}`}
    >
      {state}
    </span>
  );
}
