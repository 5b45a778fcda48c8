import { useEffect, useRef, useState } from 'react';
import { MoreHorizontal, RotateCw, type IconComponent } from './icons';
import { busyButton } from '../lib/busy';
import { useMedia, WIDE } from '../lib/media';

// The control of a row that holds the entry `key`: its button from 40rem,
// the menu's button below it.
export function entryControl(row: HTMLElement | null, key: string): HTMLElement | null | undefined {
  return row?.querySelector<HTMLElement>(`button[data-key="${key}"], button[aria-haspopup=menu]`);
}

// One thing a row offers: an action on its unit, or a panel to open.
export interface RowEntry {
  // Stable within the row: the button keeps its place (and the focus) when
  // its label changes, as Stop becoming Start.
  key: string;
  label: string;
  // The accessible name, with the unit's name: "Restart nginx.service".
  name: string;
  icon: IconComponent;
  pending?: boolean;
  // For panel toggles: whether the panel is open.
  expanded?: boolean;
  onSelect: () => void;
}

const inline =
  'flex min-h-11 min-w-11 items-center justify-center gap-1.5 rounded-lg px-2 py-1.5 text-xs text-soft transition-colors duration-150 not-aria-disabled:hover:bg-line not-aria-disabled:hover:text-fg aria-disabled:opacity-40 sm:min-h-0 sm:min-w-0';

// From 40rem, the row's entries as labelled buttons; below it, one button
// that opens them as a menu, so that a phone's row keeps its width for the
// unit's name and state.
export function RowActions({ unit, entries }: { unit: string; entries: RowEntry[] }) {
  const wide = useMedia(WIDE);
  if (entries.length === 0) return null;
  if (wide)
    return (
      <div className="flex shrink-0 items-center gap-1">
        {entries.map((e) => (
          <button
            key={e.key}
            type="button"
            aria-label={e.name}
            title={e.name}
            aria-expanded={e.expanded}
            data-action={e.key === 'toggle' ? e.label.toLowerCase() : e.key}
            data-key={e.key}
            {...busyButton(e.pending === true, e.onSelect)}
            className={inline}
          >
            {e.pending ? <RotateCw size={13} className="animate-spin" /> : <e.icon size={13} />}
            <span>{e.label}</span>
          </button>
        ))}
      </div>
    );
  return <ActionsMenu unit={unit} entries={entries} />;
}

function ActionsMenu({ unit, entries }: { unit: string; entries: RowEntry[] }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const busy = entries.some((e) => e.pending);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role=menuitem]')?.focus();
    const away = (e: PointerEvent) => {
      if (!menu.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', away);
    return () => document.removeEventListener('pointerdown', away);
  }, [open]);

  const close = () => {
    setOpen(false);
    button.current?.focus();
  };

  return (
    <div className="relative shrink-0">
      <button
        ref={button}
        type="button"
        aria-label={`Actions for ${unit}`}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-busy={busy || undefined}
        onClick={() => setOpen(!open)}
        className="flex min-h-11 min-w-11 items-center justify-center rounded-lg text-soft transition-colors duration-150 hover:bg-line hover:text-fg"
      >
        {busy ? <RotateCw size={16} className="animate-spin" /> : <MoreHorizontal size={16} />}
      </button>
      {open && (
        <div
          ref={menu}
          role="menu"
          aria-label={`Actions for ${unit}`}
          onKeyDown={(e) => {
            const items = [...menu.current!.querySelectorAll<HTMLElement>('[role=menuitem]')];
            const at = items.indexOf(document.activeElement as HTMLElement);
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              close();
            } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              const step = e.key === 'ArrowDown' ? 1 : -1;
              items[(at + step + items.length) % items.length]?.focus();
            } else if (e.key === 'Home' || e.key === 'End') {
              e.preventDefault();
              items[e.key === 'Home' ? 0 : items.length - 1]?.focus();
            } else if (e.key === 'Tab') {
              setOpen(false);
            }
          }}
          className="absolute top-full right-0 z-20 mt-1 flex w-max max-w-[calc(100vw-2rem)] flex-col rounded-lg border border-field bg-card py-1 shadow-lg"
        >
          {entries.map((e) => {
            const text = e.expanded === undefined ? e.label : `${e.expanded ? 'Hide' : 'Show'} ${e.label.toLowerCase()}`;
            return (
            <button
              key={e.key}
              type="button"
              role="menuitem"
              aria-label={e.expanded === undefined ? e.name : `${text} for ${unit}`}
              data-action={e.key === 'toggle' ? e.label.toLowerCase() : e.key}
              {...busyButton(e.pending === true, () => {
                // Back on the menu's button first: a sheet the entry opens
                // returns the focus there when it closes.
                close();
                e.onSelect();
              })}
              className="flex min-h-11 items-center gap-2 px-4 text-left text-sm text-fg transition-colors duration-150 not-aria-disabled:hover:bg-line aria-disabled:opacity-40"
            >
              {e.pending ? <RotateCw size={14} className="animate-spin" /> : <e.icon size={14} />}
              {text}
            </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
