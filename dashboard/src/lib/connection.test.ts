import { describe, expect, it } from 'vitest';
import { ApiError } from './api';
import { connectionReducer, connectionView, initialConnection, type ConnectionEvent } from './connection';

const down = new ApiError('unreachable', 'Failed to fetch');
const view = (events: ConnectionEvent[]) => connectionView(events.reduce(connectionReducer, initialConnection));

describe('the connection state', () => {
  it('polls while requests succeed; a stream, once there, is live', () => {
    expect(view([{ type: 'ok' }])).toEqual({ kind: 'polling', since: null, failure: null });
    expect(view([{ type: 'mode', mode: 'stream' }]).kind).toBe('live');
  });

  it('reconnects after a failed attempt, and is offline since the first failure once the retry failed too', () => {
    expect(view([{ type: 'attempt-failed', at: 10, error: down }])).toEqual({ kind: 'reconnecting', since: 10, failure: down });
    expect(
      view([
        { type: 'attempt-failed', at: 10, error: down },
        { type: 'failed', at: 20, error: down },
      ]),
    ).toEqual({ kind: 'offline', since: 10, failure: down });
  });

  it('is back at the first success', () => {
    expect(
      view([
        { type: 'failed', at: 20, error: down },
        { type: 'ok' },
      ]).kind,
    ).toBe('polling');
  });

  it('is offline while the browser has no network, since the earlier of that and the first failure', () => {
    const events: ConnectionEvent[] = [
      { type: 'attempt-failed', at: 5, error: down },
      { type: 'browser-offline', at: 8 },
    ];
    expect(view(events)).toMatchObject({ kind: 'offline', since: 5 });
    expect(view([{ type: 'browser-offline', at: 8 }, { type: 'ok' }])).toMatchObject({ kind: 'offline', since: 8 });
    expect(view([...events, { type: 'browser-online' }])).toMatchObject({ kind: 'reconnecting', since: 5 });
  });
});
