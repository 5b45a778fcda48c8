import type { Tone } from '../lib/unitState';

const toneClass: Record<Tone, string> = {
  ok: 'text-ok',
  warn: 'text-warn',
  bad: 'text-bad',
  busy: 'text-busy',
  soft: 'text-soft',
};

// An item's one line about where it stands. A failure's sentence is the
// page's own; what the server (or the browser) said is kept behind it.
export function StatusLine({ text, tone, detail = '' }: { text: string; tone: Tone; detail?: string }) {
  if (text === '') return null;
  return (
    <div data-testid="status-line" data-tone={tone} className={`mt-1 text-xs wrap-break-word ${toneClass[tone]}`}>
      <p>{text}</p>
      {detail !== '' && (
        <details className="mt-0.5 text-soft">
          <summary className="cursor-pointer">Details</summary>
          <p data-testid="failure-detail" className="mt-0.5 font-mono wrap-anywhere">
            {detail}
          </p>
        </details>
      )}
    </div>
  );
}
