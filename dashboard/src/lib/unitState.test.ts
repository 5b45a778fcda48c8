import { describe, expect, it } from 'vitest';
import type { TimerStatus, UnitStatus } from './api';
import { resultText, serviceLine, timerLine, type UnitFacts } from './unitState';

const now = Date.parse('2026-12-20T12:00:00');
const usec = (ms: number) => ms * 1000;

describe('resultText', () => {
  it.each<[string, number, number, string]>([
    ['success', 0, 0, ''],
    ['exit-code', 1, 1, 'exited with status 1'],
    ['signal', 2, 15, 'killed by signal 15 (SIGTERM)'],
    ['signal', 2, 64, 'killed by signal 64'],
    ['core-dump', 3, 11, 'dumped core on signal 11 (SIGSEGV)'],
    ['exit-code', 0, 0, 'failed (exit-code)'],
    ['timeout', 0, 0, 'timed out'],
    ['start-limit-hit', 0, 0, 'was started too often in a row (start limit hit)'],
    ['oom-kill', 2, 9, 'was killed for lack of memory'],
    ['something-new', 0, 0, 'failed (something-new)'],
  ])('%s with code %d and status %d reads "%s"', (result, code, status, text) => {
    expect(resultText(result, code, status)).toBe(text);
  });
});

function facts(over: Partial<UnitFacts>): UnitFacts {
  return {
    loadState: 'loaded',
    activeState: 'active',
    subState: 'running',
    stateChange: usec(now - 120_000),
    result: 'success',
    execMainCode: 0,
    execMainStatus: 0,
    ...over,
  };
}

const unit = (over: Partial<UnitStatus>): UnitStatus => ({
  name: 'a.service',
  activeState: 'active',
  subState: 'running',
  loadState: 'loaded',
  ...over,
});

describe('serviceLine', () => {
  it('says what the unit does and since when', () => {
    const since = new Date(now - 120_000).toLocaleTimeString();
    expect(serviceLine(unit({}), facts({}), now)).toEqual({ text: `running since ${since} (2 minutes ago)`, tone: 'soft' });
  });

  it('says how a failed unit failed and how long ago', () => {
    const f = facts({ activeState: 'failed', subState: 'failed', result: 'exit-code', execMainCode: 1, execMainStatus: 1 });
    expect(serviceLine(unit({ activeState: 'failed', subState: 'failed' }), f, now)).toEqual({
      text: 'exited with status 1, 2 minutes ago',
      tone: 'bad',
    });
  });

  it('shows no time from facts about another state than the summary shows', () => {
    expect(serviceLine(unit({ activeState: 'failed', subState: 'failed' }), facts({}), now)).toEqual({ text: 'failed', tone: 'bad' });
    expect(serviceLine(unit({ subState: 'exited' }), facts({}), now).text).toBe('exited');
  });

  it.each([
    ['no unit file', unit({ activeState: 'inactive', subState: 'dead', loadState: 'not-found' })],
    ['a name that could not be read', unit({ activeState: '', subState: '', loadState: 'not-found' })],
  ])('says systemd has no unit for %s', (_, u) => {
    expect(serviceLine(u, undefined, now).text).toBe('systemd has no unit of this name');
  });
});

describe('timerLine', () => {
  const timer = (over: Partial<TimerStatus>): TimerStatus => ({
    name: 't.timer',
    activeState: 'active',
    subState: 'waiting',
    lastTriggerUSec: usec(now - 5_000),
    nextElapseUSecRealtime: usec(now + 60_000),
    ...over,
  });

  it("says when it last ran and how the run went, and when it runs next", () => {
    const last = new Date(now - 5_000).toLocaleTimeString();
    const next = new Date(now + 60_000).toLocaleTimeString();
    expect(timerLine(timer({}), facts({ result: 'success' }), now)).toEqual({
      last: { text: `Last run ${last} (just now): succeeded`, tone: 'soft' },
      next: `Next ${next}`,
    });
    expect(timerLine(timer({}), facts({ result: 'exit-code', execMainCode: 1, execMainStatus: 2 }), now).last).toEqual({
      text: `Last run ${last} (just now): exited with status 2`,
      tone: 'bad',
    });
  });

  it('never run, no next run, and 2^64 - 1 as no time', () => {
    expect(timerLine(timer({ lastTriggerUSec: 0, nextElapseUSecRealtime: 18446744073709551615 }), undefined, now)).toEqual({
      last: { text: 'Never run', tone: 'soft' },
      next: 'No next run',
    });
  });
});
