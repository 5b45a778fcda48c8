import { badgeColours, type BadgeVariant } from '../lib/units';

// `label`: the text shown when it is not the state itself ("not found").
export function StateBadge({ state, variant, label }: { state: string; variant: BadgeVariant; label?: string }) {
  const c = badgeColours(state, variant);
  return (
    <span
      data-testid="state-badge"
      className={`inline-flex min-h-5.5 items-center rounded-full border px-2 py-0.5 font-mono text-xs leading-4 whitespace-nowrap ${c.fill} ${c.text} ${c.border}`}
    >
      {label ?? state}
    </span>
  );
}
