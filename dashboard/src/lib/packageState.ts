import type { Job, PackageResponse } from './api';
import type { Failure } from './failure';
import { jobRunning, outcomeText, phaseText } from './jobs';
import type { PackageFacts } from './packages';
import type { Tone } from './unitState';

// A package card shows exactly one of these at a time.
export type PackageStateKind =
  | 'unknown'
  | 'not-installed'
  | 'up-to-date'
  | 'available'
  | 'sending'
  | 'running'
  | 'outcome';

export type PackageIcon = 'update' | 'check' | 'unknown' | 'absent' | 'busy' | 'failed';

export interface PackageLine {
  kind: PackageStateKind;
  text: string;
  detail: string;
  tone: Tone;
  icon: PackageIcon;
  // Whether the card offers Update (locked while `kind` is sending or running).
  offerUpdate: boolean;
  security: boolean;
  // The share done, for the progress bar of a running job; null while unknown.
  percentage: number | null;
}

export interface PackageInputs {
  pkg: PackageResponse;
  facts: PackageFacts;
  // The update list could not be read: "no update" means nothing.
  unknown: boolean;
  // The package's newest update job, if any.
  job: Job | undefined;
  // What the page remembers of that job: when it first saw it ended (page
  // clock), the version it went to, whether its outcome was dismissed.
  jobEndSeenAt: number | undefined;
  jobVersion: string | undefined;
  dismissed: boolean;
  // The highest share done seen for the running job, so that the bar never
  // goes back when PackageKit's figure does.
  jobPercentage: number | null;
  // When the summary shown was read (page clock).
  summaryAt: number;
  // The Update request itself: in flight, or refused, and when it was sent.
  requesting: boolean;
  refused: Failure | null;
  refusedAt: number;
}

function plain(i: PackageInputs): PackageLine {
  const { pkg, facts } = i;
  const base = { detail: '', security: false, percentage: null, offerUpdate: false };
  if (pkg.hasUpdate) {
    const to = pkg.newVersion ?? '';
    const versions = facts.installed && to ? `${facts.installed} → ${to}` : to ? `→ ${to}` : '';
    const what = facts.security ? 'Security update available' : 'Update available';
    return {
      ...base,
      kind: 'available',
      text: versions ? `${what}: ${versions}` : what,
      tone: 'warn',
      icon: 'update',
      offerUpdate: true,
      security: facts.security,
    };
  }
  if (i.unknown) return { ...base, kind: 'unknown', text: 'Update state unknown', tone: 'soft', icon: 'unknown' };
  if (facts.installed === null)
    return { ...base, kind: 'not-installed', text: 'Not installed', tone: 'soft', icon: 'absent' };
  return {
    ...base,
    kind: 'up-to-date',
    text: facts.installed ? `Up to date: ${facts.installed} installed` : 'Up to date',
    tone: 'ok',
    icon: 'check',
  };
}

// The ended job's outcome still describes the package: nothing newer has
// happened to it. A summary read after the page saw the job end is the
// fresher word: a good update it still offers an update for was not the last
// word (a newer version came, or the update did not take), and a failed one
// it offers none for was made good some other way.
function outcomeCurrent(i: PackageInputs, job: Job): boolean {
  if (i.dismissed) return false;
  const fresh = i.jobEndSeenAt !== undefined && i.summaryAt > i.jobEndSeenAt;
  if (job.state === 'finished') {
    if (!i.pkg.hasUpdate) return true;
    return !fresh && (i.jobVersion === undefined || i.pkg.newVersion === i.jobVersion);
  }
  return !(fresh && !i.pkg.hasUpdate);
}

export function packageLine(i: PackageInputs): PackageLine {
  const { job } = i;
  const base = plain(i);
  if (i.requesting) return { ...base, kind: 'sending', text: 'Asking for the update…', tone: 'busy', icon: 'busy' };
  if (job !== undefined && jobRunning(job))
    return {
      ...base,
      kind: 'running',
      text: phaseText(job),
      tone: 'busy',
      icon: 'busy',
      offerUpdate: true,
      percentage: i.jobPercentage,
    };
  // A refusal made no job, so it is newer than the job shown unless the page
  // saw that job end after it (a job another page started).
  if (i.refused !== null && (i.jobEndSeenAt === undefined || i.refusedAt > i.jobEndSeenAt))
    return {
      ...base,
      kind: 'outcome',
      text: `Could not update: ${i.refused.text}`,
      detail: i.refused.detail,
      tone: 'bad',
      icon: 'failed',
    };
  if (job !== undefined && outcomeCurrent(i, job)) {
    const { text, failed } = outcomeText(job, i.jobVersion);
    return {
      ...base,
      kind: 'outcome',
      text,
      tone: failed ? 'bad' : 'ok',
      icon: failed ? 'failed' : 'check',
      // A failed update may be tried again; after a good one the summary
      // that still offers it is older than the job.
      offerUpdate: failed && i.pkg.hasUpdate,
      security: failed && base.security,
    };
  }
  return base;
}
