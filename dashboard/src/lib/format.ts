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
