import { describe, expect, it } from 'vitest';
import type { PackageRecord, PackageResponse } from './api';
import { packageFacts } from './packages';

const update: PackageResponse = { name: 'p', hasUpdate: true, newVersion: '2.0' };
const current: PackageResponse = { name: 'p', hasUpdate: false };
const record = (r: Partial<PackageRecord>): PackageRecord => ({ name: 'p', hasUpdate: false, ...r });

describe('packageFacts', () => {
  it.each<[string, PackageResponse, PackageRecord[] | undefined, ReturnType<typeof packageFacts>]>([
    ['nothing without the list', update, undefined, { security: false }],
    ['nothing for a package the list lacks', update, [record({ name: 'q', installedVersion: '1.0' })], { security: false }],
    [
      'the installed version and the security flag of the same update',
      update,
      [record({ hasUpdate: true, newVersion: '2.0', installedVersion: '1.0', security: true })],
      { installed: '1.0', security: true },
    ],
    [
      'no badge for an update that is not a security one',
      update,
      [record({ hasUpdate: true, newVersion: '2.0', installedVersion: '1.0', security: false })],
      { installed: '1.0', security: false },
    ],
    ['a package the host does not have', current, [record({ installedVersion: null })], { installed: null, security: false }],
    ['the installed version of an up-to-date package', current, [record({ installedVersion: '2.0' })], { installed: '2.0', security: false }],
    [
      'nothing from a list read before the update was installed',
      current,
      [record({ hasUpdate: true, newVersion: '2.0', installedVersion: '1.0', security: true })],
      { security: false },
    ],
    [
      'nothing from a list that names another new version',
      update,
      [record({ hasUpdate: true, newVersion: '3.0', installedVersion: '1.0', security: true })],
      { security: false },
    ],
    [
      'an unknown installed version from a server without the member',
      update,
      [record({ hasUpdate: true, newVersion: '2.0' })],
      { installed: undefined, security: false },
    ],
  ])('%s', (_, pkg, records, want) => {
    expect(packageFacts(pkg, records)).toEqual(want);
  });
});
