import { describe, expect, it } from 'vitest';
import { badgeColours, isChanging, logColour, rowKeys, serviceActions, timerAction, type BadgeVariant } from './units';

const healthy = { fill: 'bg-emerald-500/15', text: 'text-ok', border: 'border-emerald-500/25' };
const idle = { fill: 'bg-field/30', text: 'text-soft', border: 'border-field' };
const failed = { fill: 'bg-red-500/15', text: 'text-bad', border: 'border-red-500/25' };
const starting = { fill: 'bg-blue-500/15', text: 'text-busy', border: 'border-blue-500/25' };
const notFound = { fill: 'bg-line/30', text: 'text-soft', border: 'border-field border-dashed' };
const neutral = { fill: 'bg-line/30', text: 'text-soft', border: 'border-field/50' };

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
    ['activating', ['stop', 'restart']],
    ['deactivating', ['start', 'restart']],
    ['reloading', ['stop', 'restart']],
    ['', ['start', 'restart']],
    ['ACTIVE', ['start', 'restart']],
  ])('%j offers %j', (state, expected) => {
    expect(serviceActions(state)).toEqual(expected);
  });
});

describe('isChanging', () => {
  it.each([
    ['activating', true],
    ['deactivating', true],
    ['reloading', true],
    ['active', false],
    ['inactive', false],
    ['failed', false],
    ['not-found', false],
    ['', false],
    ['Activating', false],
  ])('%j: %s', (state, expected) => {
    expect(isChanging(state)).toBe(expected);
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
    [0, 'text-bad'],
    [3, 'text-bad'],
    [4, 'text-warn'],
    [5, 'text-warn'],
    [6, 'text-log'],
    [7, 'text-log'],
  ])('priority %i is %s', (priority, expected) => {
    expect(logColour(priority)).toBe(expected);
  });
});
