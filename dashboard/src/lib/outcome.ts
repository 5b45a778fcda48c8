import type { Failure } from './failure';
import { isChanging } from './units';
import { resultText, type Tone, type UnitFacts } from './unitState';

// The life of one action on a unit, from the press to what systemd made of
// it. A 202 says only that systemd queued the job, so the outcome is read
// from the unit itself: the first reading after the acceptance whose state
// changed since before the action and has settled. The outcome then stays on
// the row until the summary shows the unit in another state, or the next
// action starts. Each action carries a sequence number; events of an action
// that a later one replaced are ignored.

export type UnitAction = 'start' | 'stop' | 'restart';

export type Outcome =
  | { phase: 'idle' }
  | { phase: 'sending'; seq: number; action: UnitAction }
  // `before`: the unit's state-change time read just before the request, or
  // null when that read failed; `since`: when systemd accepted the job.
  | { phase: 'waiting'; seq: number; action: UnitAction; before: number | null; since: number }
  // `ok` null: no outcome could be told. `state`: the unit's state the
  // outcome describes; `at`: when it was told.
  | {
      phase: 'done';
      seq: number;
      action: UnitAction;
      ok: boolean | null;
      text: string;
      detail: string;
      state: string;
      at: number;
    };

export type OutcomeEvent =
  | { type: 'send'; seq: number; action: UnitAction }
  | { type: 'refused'; seq: number; failure: Failure; state: string; at: number }
  | { type: 'accepted'; seq: number; before: number | null; at: number }
  // A reading of the unit after the acceptance; null when it failed.
  | { type: 'observed'; seq: number; facts: UnitFacts | null; at: number }
  // A summary read at `at` shows the unit in `state`.
  | { type: 'state'; state: string; at: number };

export const idle: Outcome = { phase: 'idle' };

// How long a job may take before the row stops waiting for it: past
// systemd's default start and stop timeouts (90 s).
export const WAIT_LIMIT_MS = 100_000;

export function stateKey(activeState: string, subState: string): string {
  return subState !== '' && subState !== activeState ? `${activeState} (${subState})` : activeState;
}

const done = {
  start: 'Started',
  stop: 'Stopped',
  restart: 'Restarted',
} as const;

const noun = { start: 'Start', stop: 'Stop', restart: 'Restart' } as const;

const underway = { start: 'Starting…', stop: 'Stopping…', restart: 'Restarting…' } as const;

// What a settled state says about the action that led to it.
export function judge(action: UnitAction, f: UnitFacts): { ok: boolean; text: string } {
  const now = stateKey(f.activeState, f.subState);
  const why = resultText(f.result, f.execMainCode, f.execMainStatus);
  if (action === 'stop') {
    if (f.activeState === 'inactive') return { ok: true, text: `${done.stop}: now ${now}` };
    if (f.activeState === 'failed') return { ok: false, text: `Stopped, but it ended failed: ${why || 'failed'}` };
    return { ok: false, text: `Stop did not take: still ${now}` };
  }
  if (f.activeState === 'active') return { ok: true, text: `${done[action]}: now ${now}` };
  // A unit that runs to its end and exits (a oneshot) is inactive after a good start.
  if (f.activeState === 'inactive' && why === '' && f.result === 'success')
    return { ok: true, text: `${done[action]}: ran and exited` };
  return { ok: false, text: `${noun[action]} failed: ${why || `now ${now}`}` };
}

export function outcomeReducer(o: Outcome, e: OutcomeEvent): Outcome {
  switch (e.type) {
    case 'send':
      return { phase: 'sending', seq: e.seq, action: e.action };
    case 'refused':
      if (o.phase !== 'sending' || o.seq !== e.seq) return o;
      return {
        phase: 'done',
        seq: e.seq,
        action: o.action,
        ok: false,
        text: `Could not ${o.action}: ${e.failure.text}`,
        detail: e.failure.detail,
        state: e.state,
        at: e.at,
      };
    case 'accepted':
      if (o.phase !== 'sending' || o.seq !== e.seq) return o;
      return { phase: 'waiting', seq: e.seq, action: o.action, before: e.before, since: e.at };
    case 'observed': {
      if (o.phase !== 'waiting' || o.seq !== e.seq) return o;
      const f = e.facts;
      const state = f !== null ? stateKey(f.activeState, f.subState) : '';
      if (f !== null && (o.before === null || f.stateChange !== o.before) && !isChanging(f.activeState)) {
        const { ok, text } = judge(o.action, f);
        return { phase: 'done', seq: o.seq, action: o.action, ok, text, detail: '', state, at: e.at };
      }
      if (e.at - o.since < WAIT_LIMIT_MS) return o;
      return {
        phase: 'done',
        seq: o.seq,
        action: o.action,
        ok: null,
        text:
          f !== null
            ? `No outcome seen after ${WAIT_LIMIT_MS / 1000} s: still ${state}`
            : `No outcome seen after ${WAIT_LIMIT_MS / 1000} s: the unit could not be read`,
        detail: '',
        state,
        at: e.at,
      };
    }
    case 'state':
      if (o.phase !== 'done' || e.state === o.state || e.at <= o.at) return o;
      return idle;
  }
}

// The row's line while an action runs or once it has ended; null when the
// row shows the unit's own state.
export function outcomeLine(o: Outcome): { text: string; detail: string; tone: Tone } | null {
  switch (o.phase) {
    case 'idle':
      return null;
    case 'sending':
    case 'waiting':
      return { text: underway[o.action], detail: '', tone: 'busy' };
    case 'done':
      return { text: o.text, detail: o.detail, tone: o.ok === true ? 'ok' : o.ok === false ? 'bad' : 'warn' };
  }
}

// What the live region says once an action has ended, naming the unit.
export function announcement(name: string, o: Outcome): string {
  if (o.phase !== 'done') return '';
  return `${name}: ${o.text}`;
}
