import { describe, expect, it } from 'vitest';
import { idle, judge, outcomeLine, outcomeReducer, WAIT_LIMIT_MS, type Outcome, type OutcomeEvent } from './outcome';
import type { UnitFacts } from './unitState';

function facts(over: Partial<UnitFacts>): UnitFacts {
  return {
    loadState: 'loaded',
    activeState: 'active',
    subState: 'running',
    stateChange: 100,
    result: 'success',
    execMainCode: 0,
    execMainStatus: 0,
    ...over,
  };
}

const run = (events: OutcomeEvent[], from: Outcome = idle) => events.reduce(outcomeReducer, from);
const sent = (seq = 1): OutcomeEvent[] => [
  { type: 'send', seq, action: 'restart' },
  { type: 'accepted', seq, before: 100, at: 1_000 },
];

describe('an action on a unit, from the press to its outcome', () => {
  it('waits while the unit still shows the state from before the action, also once it settled there', () => {
    const o = run([...sent(), { type: 'observed', seq: 1, facts: facts({ stateChange: 100 }), at: 2_000 }]);
    expect(o.phase).toBe('waiting');
  });

  it('waits while the new state is still changing', () => {
    const o = run([...sent(), { type: 'observed', seq: 1, facts: facts({ activeState: 'activating', stateChange: 200 }), at: 2_000 }]);
    expect(o.phase).toBe('waiting');
  });

  it('ends with the settled new state', () => {
    const o = run([...sent(), { type: 'observed', seq: 1, facts: facts({ stateChange: 200 }), at: 2_000 }]);
    expect(o).toMatchObject({ phase: 'done', ok: true, text: 'Restarted: now active (running)', state: 'active (running)' });
  });

  it('without a reading from before, takes the first settled state after the acceptance', () => {
    const o = run([
      { type: 'send', seq: 1, action: 'stop' },
      { type: 'accepted', seq: 1, before: null, at: 1_000 },
      { type: 'observed', seq: 1, facts: facts({ activeState: 'inactive', subState: 'dead' }), at: 2_000 },
    ]);
    expect(o).toMatchObject({ phase: 'done', ok: true, text: 'Stopped: now inactive (dead)' });
  });

  it('a refusal ends it at once, in plain words, with the server text as detail', () => {
    const o = run([
      { type: 'send', seq: 1, action: 'start' },
      { type: 'refused', seq: 1, failure: { text: 'systemd refused it.', detail: 'start x: no' }, state: 'inactive (dead)', at: 5 },
    ]);
    expect(outcomeLine(o)).toEqual({ text: 'Could not start: systemd refused it.', detail: 'start x: no', tone: 'bad' });
  });

  it('gives up waiting past the limit, saying what it last saw', () => {
    const o = run([...sent(), { type: 'observed', seq: 1, facts: facts({ stateChange: 100 }), at: 1_000 + WAIT_LIMIT_MS }]);
    expect(o).toMatchObject({ phase: 'done', ok: null, text: 'No outcome seen after 100 s: still active (running)' });
    const unread = run([...sent(), { type: 'observed', seq: 1, facts: null, at: 1_000 + WAIT_LIMIT_MS }]);
    expect(unread).toMatchObject({ phase: 'done', ok: null, text: 'No outcome seen after 100 s: the unit could not be read' });
  });

  it('ignores what belongs to an action that a later one replaced', () => {
    const o = run([
      ...sent(1),
      { type: 'send', seq: 2, action: 'stop' },
      { type: 'accepted', seq: 1, before: 100, at: 1_000 },
      { type: 'observed', seq: 1, facts: facts({ stateChange: 200 }), at: 2_000 },
    ]);
    expect(o).toEqual({ phase: 'sending', seq: 2, action: 'stop' });
  });

  it('keeps the outcome until a summary read after it shows another state', () => {
    const done = run([...sent(), { type: 'observed', seq: 1, facts: facts({ stateChange: 200 }), at: 2_000 }]);
    // An older summary, and one that agrees: the outcome stays.
    expect(run([{ type: 'state', state: 'activating (start)', at: 1_500 }], done)).toBe(done);
    expect(run([{ type: 'state', state: 'active (running)', at: 3_000 }], done)).toBe(done);
    // The state moved on.
    expect(run([{ type: 'state', state: 'failed', at: 4_000 }], done)).toEqual(idle);
  });
});

describe('judge', () => {
  it.each<[Parameters<typeof judge>[0], Partial<UnitFacts>, boolean, string]>([
    ['start', { activeState: 'active', subState: 'running' }, true, 'Started: now active (running)'],
    ['start', { activeState: 'inactive', subState: 'dead', result: 'success' }, true, 'Started: ran and exited'],
    ['restart', { activeState: 'failed', subState: 'failed', result: 'exit-code', execMainCode: 1, execMainStatus: 3 }, false, 'Restart failed: exited with status 3'],
    ['start', { activeState: 'failed', subState: 'failed', result: 'timeout' }, false, 'Start failed: timed out'],
    ['stop', { activeState: 'inactive', subState: 'dead' }, true, 'Stopped: now inactive (dead)'],
    ['stop', { activeState: 'failed', subState: 'failed', result: 'signal', execMainCode: 2, execMainStatus: 9 }, false, 'Stopped, but it ended failed: killed by signal 9 (SIGKILL)'],
    ['stop', { activeState: 'active', subState: 'running' }, false, 'Stop did not take: still active (running)'],
  ])('%s ending in %o is %s: %s', (action, over, ok, text) => {
    expect(judge(action, facts(over))).toEqual({ ok, text });
  });
});
