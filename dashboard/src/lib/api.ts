import { takeEarlyReply } from './early';
import { clearToken, getToken, markSessionExpired } from './token';

export interface PackageResponse {
  name: string;
  hasUpdate: boolean;
  newVersion?: string;
}

// A record of the package list; the members after the summary's are absent
// from servers that do not send them.
export interface PackageRecord extends PackageResponse {
  installedVersion?: string | null;
  security?: boolean;
}

export interface UnitStatus {
  name: string;
  activeState: string;
  subState: string;
  loadState: string;
  // Restarts in the last ten minutes, from servers that count them.
  recentRestarts?: number;
}

export interface TimerStatus {
  name: string;
  activeState: string;
  subState: string;
  nextElapseUSecRealtime: number;
  lastTriggerUSec: number;
}

export interface Status {
  packages: PackageResponse[];
  services: UnitStatus[];
  timers: TimerStatus[];
}

export interface LogEntry {
  timestamp: string;
  priority: number;
  message: string;
  // Present when the request asked for cursors.
  cursor?: string;
}

export interface LogOptions {
  // Also systemd's own lines about the unit.
  manager?: boolean;
  // Each entry's journal cursor.
  cursor?: boolean;
  // Only the entries after this cursor.
  after?: string;
}

// What the details routes of services and timers both say of the unit.
interface UnitDetails {
  name: string;
  description: string;
  activeState: string;
  subState: string;
  loadState: string;
  unitFileState: string;
  activeEnterTimestamp: number;
  inactiveEnterTimestamp: number;
  stateChangeTimestamp: number;
  result: string;
}

export interface ServiceDetails extends UnitDetails {
  execMainCode: number;
  execMainStatus: number;
  nRestarts: number;
  memoryCurrent?: number;
}

// How the process that a timer last started ended.
export interface TriggerOutcome {
  unit: string;
  result: string;
  execMainCode: number;
  execMainStatus: number;
  nRestarts: number;
}

export interface TimerDetails extends UnitDetails {
  nextElapseUSecRealtime: number;
  lastTriggerUSec: number;
  lastTrigger: TriggerOutcome;
}

export interface Host {
  hostname: string;
  operatingSystem: string;
  kernel: string;
  bootTimestamp: number;
  rebootRequired: boolean;
  rebootPackages: string[];
  updatesFetchedTimestamp: number;
}

export type JobState = 'queued' | 'running' | 'finished' | 'failed' | 'lost';

export interface Job {
  id: string;
  kind: 'update' | 'refresh';
  package: string | null;
  state: JobState;
  status: string | null;
  percentage: number | null;
  exit: string | null;
  error: { code: number; text: string } | null;
  lost: string | null;
  restart: { unit: string; result: string | null } | null;
  requireRestart: string | null;
  startedAt: string;
  endedAt: string | null;
}

export interface VerifyReply {
  ok: boolean;
}

export interface RequestOptions {
  method?: 'GET' | 'POST';
  headers?: Record<string, string>;
  signal?: AbortSignal;
  // Only the token check itself may see a 401: there it is the verdict on
  // the token under test, not a sign that the saved token went bad.
  unauthorizedIsReply?: boolean;
}

// How a call failed: no reply at all, a reply with an error status, or a
// reply that could not be read. `message` is the server's own text (or the
// browser's, or the parser's), unchanged.
export type FailureKind = 'unreachable' | 'status' | 'unreadable';

export class ApiError extends Error {
  constructor(
    readonly kind: FailureKind,
    message: string,
    readonly status = 0,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export async function apiRequest<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const token = getToken();
  const headers = new Headers();
  headers.set('Content-Type', 'application/json');
  if (token) headers.set('Authorization', `Bearer ${token}`);
  for (const [name, value] of Object.entries(options.headers ?? {})) headers.set(name, value);

  const plainGet = (options.method ?? 'GET') === 'GET' && options.headers === undefined;
  let res: Response;
  try {
    res = await ((plainGet ? takeEarlyReply(path, token) : undefined) ??
      fetch(path, {
        method: options.method ?? 'GET',
        headers,
        signal: options.signal,
      }));
  } catch (err) {
    // A cancelled request is no failure of the server's.
    if (options.signal?.aborted) throw err;
    throw new ApiError('unreachable', err instanceof Error ? err.message : String(err));
  }

  if (res.status === 401 && !options.unauthorizedIsReply) {
    clearToken();
    markSessionExpired();
    // A full load drops every piece of page state, the request cache included.
    location.assign('/login');
    throw new Error('unauthorized');
  }
  if ((res.status < 200 || res.status > 299) && !(res.status === 401 && options.unauthorizedIsReply)) {
    const text = await res.text();
    throw new ApiError('status', text !== '' ? text : res.statusText, res.status);
  }
  try {
    return (await res.json()) as T;
  } catch (err) {
    if (options.signal?.aborted) throw err;
    throw new ApiError('unreadable', err instanceof Error ? err.message : String(err), res.status);
  }
}

const part = encodeURIComponent;

function post(path: string): Promise<unknown> {
  return apiRequest<unknown>(path, { method: 'POST' });
}

export const apiClient = {
  verifyToken: (token: string) =>
    apiRequest<VerifyReply>('/api/auth/verify', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}` },
      unauthorizedIsReply: true,
    }),
  getStatus: (signal?: AbortSignal) => apiRequest<Status>('/api/status', { signal }),
  getHost: (signal?: AbortSignal) => apiRequest<Host>('/api/host', { signal }),
  getServices: (signal?: AbortSignal) => apiRequest<UnitStatus[]>('/api/services', { signal }),
  getPackages: (signal?: AbortSignal) => apiRequest<PackageRecord[]>('/api/packages', { signal }),
  updatePackage: (name: string) => post(`/api/packages/${part(name)}/update`),
  refreshPackages: () => post('/api/packages/refresh'),
  getJobs: (signal?: AbortSignal) => apiRequest<Job[]>('/api/jobs', { signal }),
  startService: (name: string) => post(`/api/services/${part(name)}/start`),
  stopService: (name: string) => post(`/api/services/${part(name)}/stop`),
  restartService: (name: string) => post(`/api/services/${part(name)}/restart`),
  getServiceLogs: (name: string, lines = 100, options: LogOptions = {}, signal?: AbortSignal) => {
    const include = [options.manager && 'manager', (options.cursor || options.after) && 'cursor'].filter(Boolean);
    let query = `lines=${lines}`;
    if (include.length > 0) query += `&include=${include.join(',')}`;
    if (options.after) query += `&after=${part(options.after)}`;
    return apiRequest<LogEntry[]>(`/api/services/${part(name)}/logs?${query}`, { signal });
  },
  getServiceDetails: (name: string, signal?: AbortSignal) =>
    apiRequest<ServiceDetails>(`/api/services/${part(name)}/details`, { signal }),
  getTimerDetails: (name: string, signal?: AbortSignal) =>
    apiRequest<TimerDetails>(`/api/timers/${part(name)}/details`, { signal }),
  startTimer: (name: string) => post(`/api/timers/${part(name)}/start`),
  stopTimer: (name: string) => post(`/api/timers/${part(name)}/stop`),
};

// Text to show for a failed call; the fallback stands in when the failure
// carried nothing readable.
export function failureText(err: unknown, fallback: string): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return message.trim() !== '' ? message : fallback;
}
