// Timer times arrive as JSON numbers; past 2^53 - 1 (systemd's "never" is
// 2^64 - 1) they are no longer exact and mean no real instant.
export function formatUSec(usec: number | null | undefined): string {
  if (typeof usec !== 'number' || !(usec > 0) || usec > Number.MAX_SAFE_INTEGER) return '—';
  return new Date(usec / 1000).toLocaleString();
}

export function formatLogTime(timestamp: string): string {
  return new Date(timestamp).toLocaleTimeString();
}
