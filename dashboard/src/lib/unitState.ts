import type { ServiceDetails, TimerDetails, TimerStatus, UnitStatus } from './api';
import { formatAgo, formatInstant, usecToMs } from './format';

export type Tone = 'ok' | 'warn' | 'bad' | 'busy' | 'soft';

// What the details route adds to a row's line: when the state last changed,
// and how the unit's main process (or, for a timer, the service it started
// last) ended.
export interface UnitFacts {
  loadState: string;
  activeState: string;
  subState: string;
  // systemd's timestamp in microseconds, as sent; 0 when never.
  stateChange: number;
  result: string;
  execMainCode: number;
  execMainStatus: number;
}

export function serviceFacts(d: ServiceDetails): UnitFacts {
  return {
    loadState: d.loadState,
    activeState: d.activeState,
    subState: d.subState,
    stateChange: d.stateChangeTimestamp,
    result: d.result,
    execMainCode: d.execMainCode,
    execMainStatus: d.execMainStatus,
  };
}

// A timer's own result says little; the service it started tells how the
// last run went.
export function timerFacts(d: TimerDetails): UnitFacts {
  return {
    loadState: d.loadState,
    activeState: d.activeState,
    subState: d.subState,
    stateChange: d.stateChangeTimestamp,
    result: d.lastTrigger.result,
    execMainCode: d.lastTrigger.execMainCode,
    execMainStatus: d.lastTrigger.execMainStatus,
  };
}

const signalNames: Record<number, string> = {
  1: 'SIGHUP',
  2: 'SIGINT',
  3: 'SIGQUIT',
  4: 'SIGILL',
  6: 'SIGABRT',
  7: 'SIGBUS',
  8: 'SIGFPE',
  9: 'SIGKILL',
  11: 'SIGSEGV',
  13: 'SIGPIPE',
  14: 'SIGALRM',
  15: 'SIGTERM',
};

function signalText(n: number): string {
  return signalNames[n] ? `signal ${n} (${signalNames[n]})` : `signal ${n}`;
}

// How the main process ended, from the wait status systemd recorded
// (CLD_EXITED, CLD_KILLED, CLD_DUMPED); empty when it did not end.
export function endText(code: number, status: number): string {
  if (code === 1) return `exited with status ${status}`;
  if (code === 2) return `killed by ${signalText(status)}`;
  if (code === 3) return `dumped core on ${signalText(status)}`;
  return '';
}

// systemd's result of a unit in words; empty for "success".
export function resultText(result: string, code: number, status: number): string {
  switch (result) {
    case 'success':
    case '':
      return '';
    case 'exit-code':
    case 'signal':
    case 'core-dump':
      return endText(code, status) || `failed (${result})`;
    case 'timeout':
      return 'timed out';
    case 'start-limit-hit':
      return 'was started too often in a row (start limit hit)';
    case 'watchdog':
      return 'stopped answering its watchdog';
    case 'oom-kill':
      return 'was killed for lack of memory';
    case 'resources':
      return 'could not get the resources it needs';
    case 'protocol':
      return 'broke its start-up protocol';
    default:
      return `failed (${result})`;
  }
}

// A name systemd has no unit for: a read that found no unit file, or the
// placeholder for a name that could not be read at all.
export function unitNotFound(loadState: string | undefined, activeState: string): boolean {
  return loadState === 'not-found' || activeState === 'not-found';
}

export interface UnitLine {
  text: string;
  tone: Tone;
}

function since(stateChange: number, now: number): string {
  const at = usecToMs(stateChange);
  return at === null ? '' : `since ${formatInstant(at, now)} (${formatAgo(at, now)})`;
}

// A service row's one line about its state: what it is doing and since when;
// for a failed unit, how it failed and when. The facts count only while they
// describe the state the summary shows: a state newer than them is shown
// without a time rather than with the time of another state.
export function serviceLine(s: UnitStatus, facts: UnitFacts | undefined, now: number): UnitLine {
  if (unitNotFound(s.loadState, s.activeState)) return { text: 'systemd has no unit of this name', tone: 'soft' };
  const current = facts !== undefined && facts.activeState === s.activeState && facts.subState === s.subState;
  if (s.activeState === 'failed') {
    if (!current) return { text: 'failed', tone: 'bad' };
    const how = resultText(facts.result, facts.execMainCode, facts.execMainStatus) || 'failed';
    const at = usecToMs(facts.stateChange);
    return { text: at === null ? how : `${how}, ${formatAgo(at, now)}`, tone: 'bad' };
  }
  const what = s.subState !== '' ? s.subState : s.activeState;
  const when = current ? since(facts.stateChange, now) : '';
  return { text: when === '' ? what : `${what} ${when}`, tone: 'soft' };
}

// A unit restarted this often within the server's window is flapping.
export const FLAPPING_RESTARTS = 3;

export function flapping(s: UnitStatus): number | null {
  return s.recentRestarts !== undefined && s.recentRestarts >= FLAPPING_RESTARTS ? s.recentRestarts : null;
}

export interface TimerLine {
  last: UnitLine;
  next: string;
}

// A timer's last run, with how it went when known, and its next one.
export function timerLine(t: TimerStatus, facts: UnitFacts | undefined, now: number): TimerLine {
  const lastAt = usecToMs(t.lastTriggerUSec);
  const nextAt = usecToMs(t.nextElapseUSecRealtime);
  let last: UnitLine = { text: 'Never run', tone: 'soft' };
  if (lastAt !== null) {
    last = { text: `Last run ${formatInstant(lastAt, now)} (${formatAgo(lastAt, now)})`, tone: 'soft' };
    if (facts !== undefined) {
      const failed = resultText(facts.result, facts.execMainCode, facts.execMainStatus);
      if (failed !== '') last = { text: `${last.text}: ${failed}`, tone: 'bad' };
      else if (facts.result === 'success') last = { text: `${last.text}: succeeded`, tone: 'soft' };
    }
  }
  const next = nextAt !== null ? `Next ${formatInstant(nextAt, now)}` : 'No next run';
  return { last, next };
}
