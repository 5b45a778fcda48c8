import { describe, expect, it } from 'vitest';
import type { Host, Status } from './api';
import { attentionItems, type AttentionInputs } from './attention';

const status: Status = {
  packages: [{ name: 'linux-image-amd64', hasUpdate: false }],
  services: [
    { name: 'a.service', activeState: 'active', subState: 'running', loadState: 'loaded', recentRestarts: 5 },
    { name: 'b.service', activeState: 'failed', subState: 'failed', loadState: 'loaded' },
    { name: 'c.service', activeState: 'active', subState: 'running', loadState: 'loaded', recentRestarts: 2 },
    { name: 'd.service', activeState: 'active', subState: 'running', loadState: 'loaded' },
  ],
  timers: [{ name: 't.timer', activeState: 'failed', subState: 'failed', lastTriggerUSec: 0, nextElapseUSecRealtime: 0 }],
};

const host = (rebootRequired: boolean, rebootPackages: string[]): Host => ({
  hostname: 'h',
  operatingSystem: '',
  kernel: '',
  bootTimestamp: 0,
  rebootRequired,
  rebootPackages,
  updatesFetchedTimestamp: 0,
});

function inputs(over: Partial<AttentionInputs>): AttentionInputs {
  return {
    status,
    host: host(false, []),
    facts: () => undefined,
    failedUpdates: [],
    refreshFailure: '',
    securityUpdates: [],
    managedPackages: new Set(['linux-image-amd64']),
    ...over,
  };
}

describe('what needs attention', () => {
  it('lists failures first, then flapping units, failed updates, a reboot and security updates, each with its row', () => {
    const items = attentionItems(
      inputs({
        host: host(true, ['libc6', 'linux-image-amd64']),
        facts: (kind, name) =>
          kind === 'service' && name === 'b.service'
            ? {
                loadState: 'loaded',
                activeState: 'failed',
                subState: 'failed',
                stateChange: 1,
                result: 'exit-code',
                execMainCode: 1,
                execMainStatus: 2,
              }
            : undefined,
        failedUpdates: [{ name: 'nginx', text: 'Update failed: dpkg said no' }],
        refreshFailure: 'Check for updates failed: no network',
        securityUpdates: [{ name: 'openssl', versions: '3.0 → 3.1' }],
      }),
    );
    expect(items.map((i) => [i.text, i.tone, i.target])).toEqual([
      ['b.service failed: exited with status 2', 'bad', 'service-b.service'],
      ['t.timer failed', 'bad', 'timer-t.timer'],
      ['a.service restarted 5 times in 10 minutes', 'warn', 'service-a.service'],
      ['nginx: Update failed: dpkg said no', 'bad', 'package-nginx'],
      ['Check for updates failed: no network', 'bad', 'section-packages'],
      ['Reboot required by libc6, linux-image-amd64', 'warn', 'package-linux-image-amd64'],
      ['Security update for openssl: 3.0 → 3.1', 'warn', 'package-openssl'],
    ]);
  });

  it('a reboot without managed packages behind it links nowhere; nothing amiss lists nothing', () => {
    const calm: Status = { ...status, services: [status.services[3]], timers: [] };
    expect(attentionItems(inputs({ status: calm }))).toEqual([]);
    expect(attentionItems(inputs({ status: calm, host: host(true, []) }))).toEqual([
      { key: 'reboot', text: 'Reboot required', tone: 'warn', target: null },
    ]);
  });
});
