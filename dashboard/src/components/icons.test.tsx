import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import * as icons from './icons';

const drawn = Object.entries(icons).filter(([, value]) => typeof value === 'function') as [
  string,
  icons.IconComponent,
][];

describe('icons', () => {
  it.each(drawn)('%s draws shapes on the 24-unit square at the size asked', (_, Icon) => {
    const markup = renderToStaticMarkup(<Icon size={13} />);
    expect(markup).toMatch(/^<svg width="13" height="13" viewBox="0 0 24 24" class="icon" aria-hidden="true">/);
    expect(markup).toMatch(/<(path|circle|rect) [^>]+><\/\1>/);
    expect(markup).toMatch(/<\/svg>$/);
  });

  it('is hidden from screen readers unless it has a label of its own', () => {
    const { CircleCheck } = icons;
    const labelled = renderToStaticMarkup(<CircleCheck size={15} aria-label="Up to date" className="text-ok" />);
    expect(labelled).toContain('aria-label="Up to date"');
    expect(labelled).not.toContain('aria-hidden');
    expect(labelled).toContain('class="icon text-ok"');
  });

  it('keeps the classes it is given after its own', () => {
    const { RotateCw } = icons;
    expect(renderToStaticMarkup(<RotateCw size={13} className="animate-spin shrink-0" />)).toContain(
      'class="icon animate-spin shrink-0"',
    );
  });
});
