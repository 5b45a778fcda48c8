import { RotateCw, type LucideIcon } from 'lucide-react';
import { busyButton } from '../lib/busy';

interface Props {
  label: string;
  icon: LucideIcon;
  pending: boolean;
  onClick: () => void;
}

export function ActionButton({ label, icon: Icon, pending, onClick }: Props) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      {...busyButton(pending, onClick)}
      className="flex items-center gap-1.5 rounded-lg px-2 py-1.5 text-xs text-zinc-400 transition-colors duration-150 not-aria-disabled:hover:bg-zinc-800 not-aria-disabled:hover:text-white aria-disabled:opacity-40"
    >
      {pending ? <RotateCw size={13} className="animate-spin" /> : <Icon size={13} />}
      <span className="hidden sm:inline">{label}</span>
    </button>
  );
}
