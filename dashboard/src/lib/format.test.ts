import { describe, expect, it } from 'vitest';
import {
  formatAgo,
  formatBytes,
  formatInstant,
  formatLogTime,
  formatUSec,
  showDirectionControls,
  spansDays,
} from './format';

describe('formatUSec', () => {
  it.each([
    ['absent', undefined],
    ['null', null],
    ['zero', 0],
    ['one past 2^53 - 1', 2 ** 53],
    ['2^64 - 1 as JSON delivers it', 18446744073709551615],
  ])('shows an em dash when %s', (_, value) => {
    expect(formatUSec(value as number | undefined)).toBe('—');
  });

  it('shows a real instant as the locale date and time of its milliseconds', () => {
    const usec = 1747699200123456;
    expect(formatUSec(usec)).toBe(new Date(1747699200123.456).toLocaleString());
    expect(formatUSec(usec)).not.toBe('—');
  });

  it('still formats the greatest exact integer', () => {
    expect(formatUSec(Number.MAX_SAFE_INTEGER)).toBe(new Date(Number.MAX_SAFE_INTEGER / 1000).toLocaleString());
  });

  it('formats one microsecond after the epoch rather than treating it as unset', () => {
    expect(formatUSec(1)).toBe(new Date(0.001).toLocaleString());
  });
});

describe('formatLogTime', () => {
  it('gives the local time of day without a date', () => {
    const ts = '2026-05-19T09:26:12.345678Z';
    const shown = formatLogTime(ts);
    expect(shown).toBe(new Date(ts).toLocaleTimeString());
    expect(shown).not.toContain('2026');
  });
});

describe('formatLogTime with the date', () => {
  it('gives the local date and time', () => {
    const ts = '2026-05-19T09:26:12.345678Z';
    expect(formatLogTime(ts, true)).toBe(new Date(ts).toLocaleString());
    expect(formatLogTime(ts, true)).toContain('2026');
  });
});

describe('spansDays', () => {
  // Instants given in local time, so that the cases hold in any time zone.
  const local = (d: number, h: number, m = 0) => new Date(2026, 4, d, h, m).toISOString();
  it.each([
    ['no entries', [], false],
    ['one entry', [local(19, 9)], false],
    ['a whole local day', [local(19, 0), local(19, 12), local(19, 23, 59)], false],
    ['one minute across local midnight', [local(19, 23, 59), local(20, 0, 0)], true],
    ['days apart, out of order', [local(21, 8), local(19, 8), local(21, 9)], true],
  ])('%s: %s', (_, timestamps, expected) => {
    expect(spansDays(timestamps)).toBe(expected);
  });
});

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [5 * 1024 * 1024 + 512 * 1024, '5.5 MiB'],
    [3 * 1024 ** 5, '3072.0 TiB'],
  ])('%i bytes read %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('showDirectionControls', () => {
  it.each([
    ['plain text', 'started nginx', 'started nginx'],
    ['a right-to-left override', 'user \u202Enimda\u202C logged in', 'user [U+202E]nimda[U+202C] logged in'],
    ['a left-to-right override and embeddings', '\u202Da\u202Ab\u202Bc', '[U+202D]a[U+202A]b[U+202B]c'],
    ['the isolates and their end', '\u2066x\u2067y\u2068z\u2069', '[U+2066]x[U+2067]y[U+2068]z[U+2069]'],
    ['one control right after another', '\u202E\u202E', '[U+202E][U+202E]'],
    // Marks only lend a direction to the characters beside them, and letters
    // of a right-to-left script are text, not controls.
    ['marks and Hebrew letters', 'a\u200Fb \u05E9\u05DC\u05D5\u05DD', 'a\u200Fb \u05E9\u05DC\u05D5\u05DD'],
    ['the replacement character', 'bad \uFFFD byte', 'bad \uFFFD byte'],
  ])('%s', (_, message, shown) => {
    expect(showDirectionControls(message)).toBe(shown);
  });
});

describe('formatAgo', () => {
  const now = 1_000_000_000_000;
  it.each<[number, string]>([
    [-5_000, 'just now'],
    [9_999, 'just now'],
    [10_000, '10 s ago'],
    [59_999, '59 s ago'],
    [60_000, '1 minute ago'],
    [119_999, '1 minute ago'],
    [120_000, '2 minutes ago'],
    [3_600_000, '1 hour ago'],
    [2 * 86_400_000 + 5, '2 days ago'],
  ])('%d ms before reads "%s"', (before, text) => {
    expect(formatAgo(now - before, now)).toBe(text);
  });
});

describe('formatInstant', () => {
  it('gives the time alone on the same day, and the date too on another', () => {
    const now = new Date(2026, 11, 20, 12).getTime();
    expect(formatInstant(now - 3_600_000, now)).toBe(new Date(now - 3_600_000).toLocaleTimeString());
    expect(formatInstant(now - 86_400_000, now)).toBe(new Date(now - 86_400_000).toLocaleString());
  });
});
