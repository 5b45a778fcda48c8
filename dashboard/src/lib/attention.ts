import type { Host, Status, TimerStatus, UnitStatus } from './api';
import { flapping, resultText, type UnitFacts } from './unitState';

// What needs the operator now, in the order an incident is worked through:
// units that failed, units that keep restarting, updates that failed, a
// reboot the host waits for, security updates not yet installed. Each names
// the row it concerns (`target`, the row's element id), where there is one.
export interface AttentionItem {
  key: string;
  text: string;
  tone: 'bad' | 'warn';
  target: string | null;
}

export type RowKind = 'service' | 'timer' | 'package';

// The element id of the packages section, where Check for updates is.
export const PACKAGES_SECTION = 'section-packages';

// Element ids of rows: the kind and the name keep them apart.
export function rowId(kind: RowKind, name: string): string {
  return `${kind}-${name}`;
}

export interface AttentionInputs {
  status: Status;
  host: Host | undefined;
  // The facts a row has read about its unit, when it has.
  facts: (kind: 'service' | 'timer', name: string) => UnitFacts | undefined;
  // Packages whose card shows a failed update.
  failedUpdates: Array<{ name: string; text: string }>;
  // Why the newest check for updates failed; empty when it did not.
  refreshFailure: string;
  // Packages with a security update pending, as their cards show them.
  securityUpdates: Array<{ name: string; versions: string }>;
  managedPackages: Set<string>;
}

function failedUnit(kind: 'service' | 'timer', u: UnitStatus | TimerStatus, f: UnitFacts | undefined): AttentionItem {
  const current = f !== undefined && f.activeState === u.activeState;
  const how = current ? resultText(f.result, f.execMainCode, f.execMainStatus) : '';
  return {
    key: `failed-${kind}-${u.name}`,
    text: how ? `${u.name} failed: ${how}` : `${u.name} failed`,
    tone: 'bad',
    target: rowId(kind, u.name),
  };
}

export function attentionItems(i: AttentionInputs): AttentionItem[] {
  const items: AttentionItem[] = [];
  for (const s of i.status.services)
    if (s.activeState === 'failed') items.push(failedUnit('service', s, i.facts('service', s.name)));
  for (const t of i.status.timers)
    if (t.activeState === 'failed') items.push(failedUnit('timer', t, i.facts('timer', t.name)));
  for (const s of i.status.services) {
    const n = flapping(s);
    if (n !== null)
      items.push({
        key: `flapping-${s.name}`,
        text: `${s.name} restarted ${n} times in 10 minutes`,
        tone: 'warn',
        target: rowId('service', s.name),
      });
  }
  for (const u of i.failedUpdates)
    items.push({ key: `update-${u.name}`, text: `${u.name}: ${u.text}`, tone: 'bad', target: rowId('package', u.name) });
  if (i.refreshFailure !== '')
    items.push({ key: 'refresh', text: i.refreshFailure, tone: 'bad', target: PACKAGES_SECTION });
  if (i.host?.rebootRequired) {
    const by = i.host.rebootPackages;
    const managed = by.find((p) => i.managedPackages.has(p));
    items.push({
      key: 'reboot',
      text: by.length > 0 ? `Reboot required by ${by.join(', ')}` : 'Reboot required',
      tone: 'warn',
      target: managed !== undefined ? rowId('package', managed) : null,
    });
  }
  for (const u of i.securityUpdates)
    items.push({
      key: `security-${u.name}`,
      text: u.versions ? `Security update for ${u.name}: ${u.versions}` : `Security update for ${u.name}`,
      tone: 'warn',
      target: rowId('package', u.name),
    });
  return items;
}
