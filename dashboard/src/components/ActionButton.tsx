import { useState } from 'react';
import { RotateCw, type IconComponent } from './icons';
import { busyButton } from '../lib/busy';

interface Props {
  label: string;
  icon: IconComponent;
  pending: boolean;
  // Ask first: the first press only asks, the second acts; Escape, or the
  // focus leaving the button, takes the question back.
  confirm?: boolean;
  onClick: () => void;
}

// Below 40rem the label is hidden and the button at least 44 px square; the
// label stays its accessible name.
export function ActionButton({ label, icon: Icon, pending, confirm = false, onClick }: Props) {
  // The label the question was asked for, so that a button whose action
  // changes under it (Stop becoming Start) is not left asking.
  const [askedFor, setAskedFor] = useState<string | null>(null);
  const asking = askedFor === label && !pending;
  const name = asking ? `Confirm ${label.toLowerCase()}` : label;

  function press() {
    if (confirm && !asking) {
      setAskedFor(label);
      return;
    }
    setAskedFor(null);
    onClick();
  }

  return (
    <button
      type="button"
      title={asking ? `${name} (Escape to cancel)` : label}
      aria-label={name}
      data-action={label.toLowerCase()}
      {...busyButton(pending, press)}
      onKeyDown={(e) => {
        if (e.key === 'Escape' && asking) {
          e.stopPropagation();
          setAskedFor(null);
        }
      }}
      onBlur={() => setAskedFor(null)}
      className={`flex min-h-11 min-w-11 items-center justify-center gap-1.5 rounded-lg px-2 py-1.5 text-xs transition-colors duration-150 not-aria-disabled:hover:bg-line not-aria-disabled:hover:text-fg aria-disabled:opacity-40 sm:min-h-0 sm:min-w-0 ${asking ? 'bg-red-500/15 text-bad' : 'text-soft'}`}
    >
      {pending ? <RotateCw size={13} className="animate-spin" /> : <Icon size={13} />}
      <span className={asking ? 'inline' : 'hidden sm:inline'}>{name}</span>
    </button>
  );
}
