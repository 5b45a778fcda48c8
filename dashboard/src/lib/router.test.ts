import { describe, expect, it } from 'vitest';
import { screenOf, type Screen } from './router';

describe('screenOf', () => {
  it.each<[string, Screen]>([
    ['/', 'dashboard'],
    ['//', 'dashboard'],
    ['/login', 'login'],
    ['/login/', 'login'],
    ['/LOGIN', 'login'],
    ['/Log%69n', 'login'],
    ['/login%2F', 'elsewhere'],
    ['/%E0%A4%A', 'elsewhere'],
    ['/%', 'elsewhere'],
    ['//login', 'elsewhere'],
    ['/login/x', 'elsewhere'],
    ['/loginx', 'elsewhere'],
    ['/index.html', 'elsewhere'],
    ['/api/status', 'elsewhere'],
  ])('%s is the %s', (path, screen) => {
    expect(screenOf(path)).toBe(screen);
  });
});
