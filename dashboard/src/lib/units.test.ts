import { describe, expect, it } from 'vitest';
import { badgeColours, logColour, rowKeys, serviceActions, timerAction, type BadgeVariant } from './units';

const healthy = { fill: 'bg-emerald-500/15', text: 'text-emerald-400', border: 'border-emerald-500/25' };
const idle = { fill: 'bg-zinc-700/30', text: 'text-zinc-400', border: 'border-zinc-600/30' };
const failed = { fill: 'bg-red-500/15', text: 'text-red-400', border: 'border-red-500/25' };
const starting = { fill: 'bg-blue-500/15', text: 'text-blue-400', border: 'border-blue-500/25' };
const notFound = { fill: 'bg-zinc-800/30', text: 'text-zinc-600', border: 'border-zinc-700/30' };
const neutral = { fill: 'bg-zinc-800/30', text: 'text-zinc-500', border: 'border-zinc-700/30' };

describe('badgeColours', () => {
  it.each<[string, BadgeVariant, typeof healthy]>([
    ['active', 'service', healthy],
    ['active', 'timer', healthy],
    ['inactive', 'service', idle],
    ['inactive', 'timer', idle],
    ['failed', 'service', failed],
    ['failed', 'timer', failed],
    ['activating', 'service', starting],
    ['activating', 'timer', neutral],
    ['deactivating', 'service', idle],
    ['deactivating', 'timer', neutral],
    ['not-found', 'service', notFound],
    ['not-found', 'timer', notFound],
    ['', 'service', neutral],
    ['', 'timer', neutral],
    ['reloading', 'service', neutral],
    ['Active', 'service', neutral],
    [' active', 'timer', neutral],
  ])('%j (%s)', (state, variant, expected) => {
    expect(badgeColours(state, variant)).toEqual(expected);
  });
});

describe('serviceActions', () => {
  it.each([
    ['active', ['stop', 'restart']],
    ['failed', ['restart']],
    ['inactive', ['start', 'restart']],
    ['activating', ['start', 'restart']],
    ['deactivating', ['start', 'restart']],
    ['reloading', ['start', 'restart']],
    ['', ['start', 'restart']],
    ['ACTIVE', ['start', 'restart']],
  ])('%j offers %j', (state, expected) => {
    expect(serviceActions(state)).toEqual(expected);
  });
});

describe('timerAction', () => {
  it.each([
    ['active', 'stop'],
    ['inactive', 'start'],
    ['failed', 'start'],
    ['not-found', 'start'],
    ['', 'start'],
  ])('%j offers %s', (state, expected) => {
    expect(timerAction(state)).toBe(expected);
  });
});

describe('rowKeys', () => {
  it('keeps names as keys and separates repeats of one name', () => {
    const keys = rowKeys(['a.service', 'b.service', 'a.service']);
    expect(keys[0]).toBe('a.service');
    expect(keys[1]).toBe('b.service');
    expect(new Set(keys).size).toBe(3);
  });
});

describe('logColour', () => {
  it.each([
    [0, 'text-red-400'],
    [3, 'text-red-400'],
    [4, 'text-amber-400'],
    [5, 'text-amber-400'],
    [6, 'text-zinc-300'],
    [7, 'text-zinc-300'],
  ])('priority %i is %s', (priority, expected) => {
    expect(logColour(priority)).toBe(expected);
  });
});
