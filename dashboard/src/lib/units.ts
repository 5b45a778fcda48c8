export type BadgeVariant = 'service' | 'timer';
export type ServiceAction = 'start' | 'stop' | 'restart';
export type TimerAction = 'start' | 'stop';

export interface BadgeColours {
  fill: string;
  text: string;
  border: string;
}

const healthy: BadgeColours = {
  fill: 'bg-emerald-500/15',
  text: 'text-ok',
  border: 'border-emerald-500/25',
};
const idle: BadgeColours = { fill: 'bg-field/30', text: 'text-soft', border: 'border-field' };
const failed: BadgeColours = { fill: 'bg-red-500/15', text: 'text-bad', border: 'border-red-500/25' };
const starting: BadgeColours = { fill: 'bg-blue-500/15', text: 'text-busy', border: 'border-blue-500/25' };
// A unit systemd does not know is drawn in outline only.
const notFound: BadgeColours = { fill: 'bg-line/30', text: 'text-soft', border: 'border-field border-dashed' };
const unknown: BadgeColours = { fill: 'bg-line/30', text: 'text-soft', border: 'border-field/50' };

// A timer is never meaningfully "activating", so only services get the
// transitional colours.
export function badgeColours(state: string, variant: BadgeVariant): BadgeColours {
  switch (state) {
    case 'active':
      return healthy;
    case 'inactive':
      return idle;
    case 'failed':
      return failed;
    case 'not-found':
      return notFound;
    case 'activating':
      return variant === 'service' ? starting : unknown;
    case 'deactivating':
      return variant === 'service' ? idle : unknown;
    default:
      return unknown;
  }
}

// A unit on its way up (activating, or reloading while it runs) can be
// stopped; one on its way down, or down, can be started.
export function serviceActions(activeState: string): ServiceAction[] {
  if (activeState === 'active' || activeState === 'activating' || activeState === 'reloading')
    return ['stop', 'restart'];
  if (activeState === 'failed') return ['restart'];
  return ['start', 'restart'];
}

// States that settle by themselves within moments: while a unit is in one,
// the summary is worth asking for every second rather than every 30.
export function isChanging(activeState: string): boolean {
  return activeState === 'activating' || activeState === 'deactivating' || activeState === 'reloading';
}

export function timerAction(activeState: string): TimerAction {
  return activeState === 'active' ? 'stop' : 'start';
}

// Rows are identified by name; a name listed twice in the configuration
// still needs two distinct keys.
export function rowKeys(names: string[]): string[] {
  const seen = new Map<string, number>();
  return names.map((name) => {
    const n = seen.get(name) ?? 0;
    seen.set(name, n + 1);
    return n === 0 ? name : `${name}\n${n}`;
  });
}

// Syslog levels: emerg..err read as failures, warning and notice as warnings.
export function logColour(priority: number): string {
  if (priority <= 3) return 'text-bad';
  if (priority <= 5) return 'text-warn';
  return 'text-log';
}
