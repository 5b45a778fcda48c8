import { useId, useLayoutEffect, useRef, type ReactNode } from 'react';

interface Props {
  title: string;
  confirmLabel: string;
  // Stop and the like are drawn as a warning; Update as the page's accent.
  tone: 'danger' | 'update';
  onConfirm: () => void;
  onClose: () => void;
  // Where the focus goes back to when the control that opened the sheet is
  // no longer in the page (drawn anew while the sheet was open).
  returnFocus?: () => HTMLElement | null | undefined;
  children?: ReactNode;
}

const focusable = 'button:not([disabled]), [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The question asked before an action that takes something down or changes
// the host: a modal dialog, a sheet along the bottom edge on a phone and a
// box in the middle from 40rem, never larger than the window. The rest of the
// page is inert while it is open, Tab stays within it, Escape or Cancel
// closes it, and the focus goes back to where it was when it opened.
export function ConfirmSheet({ title, confirmLabel, tone, onConfirm, onClose, returnFocus, children }: Props) {
  const titleId = useId();
  const dialog = useRef<HTMLDialogElement>(null);
  const confirm = useRef<HTMLButtonElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const returnRef = useRef(returnFocus);
  returnRef.current = returnFocus;

  // In the commit itself, so that the focus is back on the opener by the
  // time the sheet is gone from the page.
  useLayoutEffect(() => {
    const el = dialog.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    el.showModal();
    confirm.current?.focus();
    const cancel = (e: Event) => {
      e.preventDefault();
      onCloseRef.current();
    };
    el.addEventListener('cancel', cancel);
    return () => {
      el.removeEventListener('cancel', cancel);
      el.close();
      if (opener?.isConnected) opener.focus();
      else returnRef.current?.()?.focus();
    };
  }, []);

  return (
    <dialog
      ref={dialog}
      aria-labelledby={titleId}
      onKeyDown={(e) => {
        if (e.key !== 'Tab') return;
        const items = [...dialog.current!.querySelectorAll<HTMLElement>(focusable)];
        if (items.length === 0) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (e.shiftKey && document.activeElement === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && document.activeElement === last) {
          e.preventDefault();
          first.focus();
        }
      }}
      onClick={(e) => {
        // A press on the backdrop (the dialog itself, outside its box) cancels.
        if (e.target === dialog.current) onClose();
      }}
      className="fixed inset-x-0 top-auto bottom-0 m-0 max-h-[90dvh] w-full max-w-none overflow-y-auto rounded-t-2xl border border-line bg-card p-0 text-fg shadow-xl backdrop:bg-black/60 sm:inset-0 sm:m-auto sm:h-fit sm:max-w-md sm:rounded-xl"
    >
      <div className="flex flex-col gap-4 p-5">
        <h2 id={titleId} className="text-base font-semibold wrap-break-word">
          {title}
        </h2>
        {children}
        <div className="flex flex-col-reverse gap-2 sm:flex-row sm:justify-end">
          <button
            type="button"
            onClick={onClose}
            className="min-h-11 rounded-lg border border-field px-4 text-sm text-fg transition-colors duration-150 hover:bg-line sm:min-h-9"
          >
            Cancel
          </button>
          <button
            ref={confirm}
            type="button"
            onClick={onConfirm}
            className={`min-h-11 rounded-lg px-4 text-sm font-medium text-white transition-colors duration-150 sm:min-h-9 ${tone === 'danger' ? 'bg-red-700 hover:bg-red-600' : 'bg-indigo-600 hover:bg-indigo-500'}`}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </dialog>
  );
}
