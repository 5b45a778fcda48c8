import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The early requests live in module state, so each case loads the modules afresh.
async function load() {
  vi.resetModules();
  const early = await import('./early');
  const api = await import('./api');
  return { ...early, ...api };
}

interface Reply {
  resolve: (r: Response) => void;
  reject: (e: Error) => void;
}

let storage: Map<string, string>;
let fetchMock: ReturnType<typeof vi.fn>;
let assign: ReturnType<typeof vi.fn>;

function at(pathname: string, token: string | null) {
  storage = new Map(token === null ? [] : [['tarnwick_token', token]]);
  vi.stubGlobal('location', { pathname, assign });
}

beforeEach(() => {
  assign = vi.fn();
  fetchMock = vi.fn(async (path: string) => new Response(JSON.stringify({ path, n: fetchMock.mock.calls.length })));
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => storage.set(k, v),
    removeItem: (k: string) => storage.delete(k),
  });
  vi.stubGlobal('sessionStorage', { setItem: () => {}, getItem: () => null, removeItem: () => {} });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('the first requests', () => {
  it('go out once each with the saved token, and each reply is taken by the first request for its path', async () => {
    at('/', 'tok');
    const { sendFirstRequests, FIRST_REQUESTS, apiRequest } = await load();
    sendFirstRequests();
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(FIRST_REQUESTS.length));
    expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(FIRST_REQUESTS);
    for (const [, init] of fetchMock.mock.calls) {
      expect(new Headers(init.headers).get('Authorization')).toBe('Bearer tok');
      expect(init.method ?? 'GET').toBe('GET');
    }
    expect(await apiRequest('/api/status')).toEqual({ path: '/api/status', n: 1 });
    expect(fetchMock).toHaveBeenCalledTimes(FIRST_REQUESTS.length);
    // The next summary is a new request.
    expect(await apiRequest('/api/status')).toEqual({ path: '/api/status', n: FIRST_REQUESTS.length + 1 });
  });

  // The summary's reply: begun, failed, or not begun by the end of the wait
  // (the last millisecond of it still to run).
  it.each([
    ['has begun', (r: Reply) => r.resolve(new Response('{}')), 0],
    ['has failed', (r: Reply) => r.reject(new TypeError('Failed to fetch')), 0],
    ['is slow to begin', () => {}, 1],
  ])('leave after the summary, alone until its reply %s', async (_, settle, rest) => {
    vi.useFakeTimers();
    try {
      at('/', 'tok');
      let summary!: Reply;
      fetchMock.mockImplementationOnce(
        () => new Promise<Response>((resolve, reject) => (summary = { resolve, reject })),
      );
      const { sendFirstRequests, FIRST_REQUESTS, REST_AFTER_MS, apiRequest } = await load();
      sendFirstRequests();
      // Asked for by the page meanwhile: it waits for the early request, not a second one.
      const host = apiRequest('/api/host');
      await vi.advanceTimersByTimeAsync(REST_AFTER_MS - 1);
      expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(['/api/status']);
      settle(summary);
      await vi.advanceTimersByTimeAsync(rest);
      expect(fetchMock.mock.calls.map((c) => c[0])).toEqual(FIRST_REQUESTS);
      expect(await host).toEqual({ path: '/api/host', n: 2 });
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['the sign-in screen', '/login', 'tok'],
    ['no saved token', '/', null],
  ])('are not sent for %s', async (_, pathname, token) => {
    at(pathname, token);
    const { sendFirstRequests } = await load();
    sendFirstRequests();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('are not taken by a request that differs: another token, another method, headers of its own', async () => {
    at('/', 'old');
    const { sendFirstRequests, FIRST_REQUESTS, apiRequest } = await load();
    sendFirstRequests();
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalledTimes(FIRST_REQUESTS.length));
    const before = fetchMock.mock.calls.length;
    storage.set('tarnwick_token', 'new');
    await apiRequest('/api/status');
    await apiRequest('/api/host', { method: 'POST' });
    await apiRequest('/api/jobs', { headers: { Authorization: 'Bearer other' } });
    expect(fetchMock.mock.calls.slice(before).map((c) => c[0])).toEqual(['/api/status', '/api/host', '/api/jobs']);
  });

  it('pass a 401 through the rule for a stale token', async () => {
    at('/', 'stale');
    fetchMock.mockImplementation(async () => new Response('unauthorized\n', { status: 401 }));
    const { sendFirstRequests, apiRequest } = await load();
    sendFirstRequests();
    await expect(apiRequest('/api/status')).rejects.toThrow('unauthorized');
    expect(storage.has('tarnwick_token')).toBe(false);
    expect(assign).toHaveBeenCalledWith('/login');
  });

  it('keep a failure without reply for the request that takes it, and none for a reply never taken', async () => {
    at('/', 'tok');
    fetchMock.mockImplementation(async () => Promise.reject(new TypeError('Failed to fetch')));
    const { sendFirstRequests, apiRequest } = await load();
    sendFirstRequests();
    await expect(apiRequest('/api/status')).rejects.toThrow('Failed to fetch');
    // The replies to /api/host and /api/jobs are never taken: no unhandled rejection fails this run.
    await new Promise((res) => setTimeout(res, 10));
  });
});
