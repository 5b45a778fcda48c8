import { CircleCheck, TriangleAlert } from './icons';
import type { AttentionItem } from '../lib/attention';

// The top of the page: what needs the operator now, each a link to its row,
// or "All clear". Choosing one brings the row into view, highlighted, with
// the focus on it; the rows themselves never move.
export function AttentionStrip({ items, onGo }: { items: AttentionItem[]; onGo: (target: string) => void }) {
  if (items.length === 0)
    return (
      <section aria-label="Attention" data-testid="attention" className="flex items-center gap-2 text-sm text-ok">
        <CircleCheck size={15} className="shrink-0" />
        <p>All clear: nothing needs attention.</p>
      </section>
    );
  return (
    <section
      aria-label="Attention"
      data-testid="attention"
      className="rounded-xl border border-l-4 border-red-500/40 bg-card px-4 py-3"
    >
      <h2 className="mb-2 flex items-center gap-2 text-sm font-semibold text-bad">
        <TriangleAlert size={15} className="shrink-0" />
        Needs attention
      </h2>
      <ul className="flex flex-col gap-1 text-sm">
        {items.map((item) => (
          <li
            key={item.key}
            data-testid="attention-item"
            data-key={item.key}
            className={`wrap-break-word ${item.tone === 'bad' ? 'text-bad' : 'text-warn'}`}
          >
            {item.target !== null ? (
              <a
                href={`#${item.target}`}
                onClick={(e) => {
                  e.preventDefault();
                  onGo(item.target!);
                }}
                className="underline decoration-1 underline-offset-2 hover:decoration-2"
              >
                {item.text}
              </a>
            ) : (
              item.text
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
