import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, apiClient, apiRequest, failureText } from './api';
import { takeSessionExpired } from './token';

class MemoryStorage {
  private items = new Map<string, string>();
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

let storage: MemoryStorage;
let session: MemoryStorage;
let assign: ReturnType<typeof vi.fn>;
let fetchMock: ReturnType<typeof vi.fn>;

function reply(body: string, init: ResponseInit = {}) {
  fetchMock.mockResolvedValue(new Response(body, init));
}

function sent(): { url: string; init: RequestInit; headers: Headers } {
  const [url, init] = fetchMock.mock.calls.at(-1)!;
  return { url, init, headers: new Headers(init.headers) };
}

beforeEach(() => {
  storage = new MemoryStorage();
  session = new MemoryStorage();
  assign = vi.fn();
  fetchMock = vi.fn();
  vi.stubGlobal('localStorage', storage);
  vi.stubGlobal('sessionStorage', session);
  vi.stubGlobal('location', { assign });
  vi.stubGlobal('fetch', fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('apiRequest headers', () => {
  it('sends JSON content type and the saved bearer token on a GET', async () => {
    storage.setItem('tarnwick_token', 's3cret');
    reply('{"packages":[],"services":[],"timers":[]}\n', { status: 200 });
    await apiRequest('/api/status');
    const { url, init, headers } = sent();
    expect(url).toBe('/api/status');
    expect(init.method).toBe('GET');
    expect(init.body).toBeUndefined();
    expect(headers.get('Content-Type')).toBe('application/json');
    expect(headers.get('Authorization')).toBe('Bearer s3cret');
  });

  it.each([
    ['no token saved', null],
    ['an empty saved token', ''],
  ])('sends no Authorization with %s', async (_, token) => {
    if (token !== null) storage.setItem('tarnwick_token', token);
    reply('[]');
    await apiRequest('/api/status');
    expect(sent().headers.has('Authorization')).toBe(false);
    expect(sent().headers.get('Content-Type')).toBe('application/json');
  });

  it('lets extra headers replace earlier ones whatever their case', async () => {
    storage.setItem('tarnwick_token', 'saved');
    reply('{"ok":true}');
    await apiRequest('/x', { method: 'POST', headers: { authorization: 'Bearer other' } });
    expect(sent().init.method).toBe('POST');
    expect(sent().headers.get('Authorization')).toBe('Bearer other');
  });
});

describe('apiRequest replies', () => {
  it('returns the parsed JSON of a 202 action reply', async () => {
    reply('{"status":"start sent"}\n', { status: 202, headers: { 'Content-Type': 'text/plain; charset=utf-8' } });
    await expect(apiRequest('/api/services/a/start', { method: 'POST' })).resolves.toEqual({ status: 'start sent' });
  });

  it.each([
    ['the body text unchanged', 'service not managed\n', 400, 'Bad Request', 'service not managed\n'],
    ['the body of a 503', 'systemd unavailable: connect system bus: refused\n', 503, 'Service Unavailable', 'systemd unavailable: connect system bus: refused\n'],
    ['the reason phrase for an empty body', '', 500, 'Internal Server Error', 'Internal Server Error'],
    ['the reason phrase of a 405', '', 405, 'Method Not Allowed', 'Method Not Allowed'],
    ['the body of a 409', 'no update available for tw-pkg-gamma\n', 409, 'Conflict', 'no update available for tw-pkg-gamma\n'],
  ])('fails with %s', async (_, body, status, statusText, message) => {
    reply(body, { status, statusText });
    const err = await apiRequest('/api/x').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ kind: 'status', status, message });
    expect(assign).not.toHaveBeenCalled();
  });

  it('fails with the JSON parser message on a success that is not JSON', async () => {
    reply('<html>', { status: 200 });
    const err = await apiRequest('/api/status').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ kind: 'unreadable', status: 200 });
    expect((err as Error).message).not.toBe('');
  });

  it('passes on the browser failure when there is no reply', async () => {
    fetchMock.mockRejectedValue(new TypeError('Failed to fetch'));
    await expect(apiRequest('/api/status')).rejects.toMatchObject({ kind: 'unreachable', message: 'Failed to fetch' });
  });

  it('passes on a cancellation as it is, not as a server that is not answering', async () => {
    const stop = new AbortController();
    stop.abort();
    const abort = new DOMException('The operation was aborted.', 'AbortError');
    fetchMock.mockRejectedValue(abort);
    await expect(apiRequest('/api/status', { signal: stop.signal })).rejects.toBe(abort);
  });
});

describe('the 401 rule', () => {
  it('drops the saved token, loads /login afresh and fails with "unauthorized"', async () => {
    storage.setItem('tarnwick_token', 'stale');
    reply('unauthorized\n', { status: 401, statusText: 'Unauthorized' });
    await expect(apiClient.getStatus()).rejects.toThrow(new Error('unauthorized'));
    expect(storage.getItem('tarnwick_token')).toBeNull();
    expect(assign).toHaveBeenCalledWith('/login');
    // The sign-in screen that loads next says why, once.
    expect(takeSessionExpired()).toBe(true);
    expect(takeSessionExpired()).toBe(false);
  });

  it.each([
    ['an action', () => apiClient.restartService('a.service')],
    ['a log request', () => apiClient.getServiceLogs('a.service')],
  ])('applies to %s as well', async (_, call) => {
    storage.setItem('tarnwick_token', 'stale');
    reply('unauthorized\n', { status: 401 });
    await expect(call()).rejects.toThrow('unauthorized');
    expect(storage.getItem('tarnwick_token')).toBeNull();
    expect(assign).toHaveBeenCalledTimes(1);
  });

  it('does not apply to verifyToken: its 401 is the verdict', async () => {
    storage.setItem('tarnwick_token', 'kept');
    reply('{"ok":false}\n', { status: 401, headers: { 'Content-Type': 'application/json' } });
    await expect(apiClient.verifyToken('wrong')).resolves.toEqual({ ok: false });
    expect(storage.getItem('tarnwick_token')).toBe('kept');
    expect(assign).not.toHaveBeenCalled();
    expect(takeSessionExpired()).toBe(false);
    expect(sent().headers.get('Authorization')).toBe('Bearer wrong');
    expect(sent().url).toBe('/api/auth/verify');
    expect(sent().init.method).toBe('POST');
  });

  it('still treats other failures of verifyToken as failures', async () => {
    reply('', { status: 500, statusText: 'Internal Server Error' });
    await expect(apiClient.verifyToken('x')).rejects.toThrow('Internal Server Error');
  });
});

describe('apiClient paths', () => {
  it.each([
    ['a plain unit name unchanged', 'tw-echo_1.service', '/api/services/tw-echo_1.service/start'],
    ['an at sign as %40', 'tw-echo@one.service', '/api/services/tw-echo%40one.service/start'],
    ['a space as %20', 'a b', '/api/services/a%20b/start'],
    ['a slash as %2F', 'a/b', '/api/services/a%2Fb/start'],
    ['a plus as %2B', 'libstdc++6', '/api/services/libstdc%2B%2B6/start'],
    ['the unreserved marks unchanged', "x!~*'()", "/api/services/x!~*'()/start"],
    ['non-ASCII as UTF-8 escapes', 'ü', '/api/services/%C3%BC/start'],
  ])('writes %s', async (_, name, path) => {
    reply('{}');
    await apiClient.startService(name);
    expect(sent().url).toBe(path);
  });

  it.each([
    ['updatePackage', () => apiClient.updatePackage('tw-pkg-alpha'), 'POST', '/api/packages/tw-pkg-alpha/update'],
    ['refreshPackages', () => apiClient.refreshPackages(), 'POST', '/api/packages/refresh'],
    ['getJobs', () => apiClient.getJobs(), 'GET', '/api/jobs'],
    ['stopService', () => apiClient.stopService('s'), 'POST', '/api/services/s/stop'],
    ['restartService', () => apiClient.restartService('s'), 'POST', '/api/services/s/restart'],
    ['getServiceLogs', () => apiClient.getServiceLogs('s@1'), 'GET', '/api/services/s%401/logs?lines=100'],
    ['getServiceLogs with a count', () => apiClient.getServiceLogs('s', 7), 'GET', '/api/services/s/logs?lines=7'],
    [
      'getServiceLogs with the manager lines and cursors',
      () => apiClient.getServiceLogs('s', 7, { manager: true, cursor: true }),
      'GET',
      '/api/services/s/logs?lines=7&include=manager,cursor',
    ],
    [
      'getServiceLogs after a cursor, which is percent-encoded and brings cursors',
      () => apiClient.getServiceLogs('s', 7, { after: 's=ab;i=2+3&x' }),
      'GET',
      '/api/services/s/logs?lines=7&include=cursor&after=s%3Dab%3Bi%3D2%2B3%26x',
    ],
    ['getHost', () => apiClient.getHost(), 'GET', '/api/host'],
    ['getServiceDetails', () => apiClient.getServiceDetails('s@1'), 'GET', '/api/services/s%401/details'],
    ['startTimer', () => apiClient.startTimer('t.timer'), 'POST', '/api/timers/t.timer/start'],
    ['stopTimer', () => apiClient.stopTimer('t.timer'), 'POST', '/api/timers/t.timer/stop'],
    ['getStatus', () => apiClient.getStatus(), 'GET', '/api/status'],
    ['getServices', () => apiClient.getServices(), 'GET', '/api/services'],
    ['getPackages', () => apiClient.getPackages(), 'GET', '/api/packages'],
  ])('%s sends the documented request', async (_, call, method, path) => {
    reply('{}');
    await call();
    expect(sent().init.method).toBe(method);
    expect(sent().url).toBe(path);
    expect(sent().init.body).toBeUndefined();
  });
});

describe('failureText', () => {
  it.each([
    [new Error('service not managed\n'), 'service not managed\n'],
    [new Error(''), 'Action failed'],
    [new Error('\n'), 'Action failed'],
    ['plain text', 'plain text'],
    [undefined, 'Action failed'],
    [{ message: 'not an Error' }, 'Action failed'],
  ])('%j gives %j', (err, expected) => {
    expect(failureText(err, 'Action failed')).toBe(expected);
  });
});
