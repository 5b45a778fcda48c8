import { createServer, type Server, type Socket } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';
import { TarnwickServer } from './harness';

// The server prints its listening line before it binds, so a harness that
// took the line as readiness would go on against whatever holds the port.
describe('the harness starting a server on a port already taken', () => {
  const cleanups: Array<() => Promise<void>> = [];
  afterEach(async () => {
    for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  });

  async function silentListener(): Promise<number> {
    const sockets = new Set<Socket>();
    const srv: Server = createServer((s) => sockets.add(s));
    await new Promise<void>((res) => srv.listen(0, '127.0.0.1', res));
    cleanups.push(async () => {
      for (const s of sockets) s.destroy();
      await new Promise<void>((res) => srv.close(() => res()));
    });
    return (srv.address() as { port: number }).port;
  }

  async function otherTarnwick(): Promise<number> {
    const other = new TarnwickServer();
    await other.start();
    cleanups.push(async () => {
      await other.stop();
      other.dispose();
    });
    return other.port;
  }

  it.each([
    ['a program that accepts and never answers', silentListener],
    ['another Tarnwick with another token', otherTarnwick],
  ])('fails with the bind error when the port is held by %s', async (_, holder) => {
    const server = new TarnwickServer();
    cleanups.push(async () => {
      await server.stop();
      server.dispose();
    });
    server.port = await holder();

    const failure = await server.start().then(
      () => null,
      (err: unknown) => err,
    );
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toMatch(/^tarnwick exited with status 1 before serving on /);
    expect((failure as Error).message).toContain('address already in use');
  });
});
