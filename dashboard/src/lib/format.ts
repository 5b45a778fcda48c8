// Timer times arrive as JSON numbers; past 2^53 - 1 (systemd's "never" is
// 2^64 - 1) they are no longer exact and mean no real instant.
export function formatUSec(usec: number | null | undefined): string {
  if (typeof usec !== 'number' || !(usec > 0) || usec > Number.MAX_SAFE_INTEGER) return '—';
  return new Date(usec / 1000).toLocaleString();
}

// The local time of day, or the local date and time where the lines around
// it span more than one day.
export function formatLogTime(timestamp: string, withDate = false): string {
  const at = new Date(timestamp);
  return withDate ? at.toLocaleString() : at.toLocaleTimeString();
}

// Whether the instants fall on more than one local calendar day.
export function spansDays(timestamps: string[]): boolean {
  const days = new Set(timestamps.map((t) => new Date(t).toDateString()));
  return days.size > 1;
}

// A byte count in binary units, one decimal from KiB on.
export function formatBytes(n: number): string {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return i === 0 ? `${n} B` : `${n.toFixed(1)} ${units[i]}`;
}

// The characters that set the direction of the text after them (embeddings,
// overrides, isolates and their end). A journal line is written by any
// process of the unit: with one of these it could show its words in another
// order than they are stored in.
const directionControls = /[\u202A-\u202E\u2066-\u2069]/g;

// A log message as the page shows it: each direction control as its code
// point in brackets, so that none can reorder what follows it.
export function showDirectionControls(message: string): string {
  return message.replace(
    directionControls,
    (c) => `[U+${c.codePointAt(0)!.toString(16).toUpperCase()}]`,
  );
}

// An instant in milliseconds as the local time of day, or as local date and
// time when it is not on the same local day as `now`.
export function formatInstant(ms: number, now: number): string {
  const at = new Date(ms);
  return at.toDateString() === new Date(now).toDateString() ? at.toLocaleTimeString() : at.toLocaleString();
}

const units: Array<[number, string]> = [
  [86_400, 'day'],
  [3_600, 'hour'],
  [60, 'minute'],
];

// How long before `now` an instant was, in its largest whole unit: "just
// now" under 10 s, then seconds, minutes, hours and days. An instant a little
// ahead of the page's clock (the server's clock leads) still reads "just now".
export function formatAgo(ms: number, now: number): string {
  const seconds = Math.floor((now - ms) / 1_000);
  if (seconds < 10) return 'just now';
  for (const [size, unit] of units) {
    const n = Math.floor(seconds / size);
    if (n >= 1) return `${n} ${unit}${n === 1 ? '' : 's'} ago`;
  }
  return `${seconds} s ago`;
}

// A systemd timestamp (microseconds since the epoch; 0 for never) as
// milliseconds, or null when it names no real instant.
export function usecToMs(usec: number | null | undefined): number | null {
  if (typeof usec !== 'number' || !(usec > 0) || usec > Number.MAX_SAFE_INTEGER) return null;
  return usec / 1000;
}
