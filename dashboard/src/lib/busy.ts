import type { ButtonHTMLAttributes } from 'react';

// The props of a button that may be busy with its own request. Unlike
// `disabled`, which would drop the keyboard focus to the page, a busy button
// keeps the focus, says so to assistive technology and ignores clicks.
export function busyButton(busy: boolean, onClick?: () => void): ButtonHTMLAttributes<HTMLButtonElement> {
  return {
    'aria-disabled': busy || undefined,
    'aria-busy': busy || undefined,
    onClick: (event) => {
      if (busy) event.preventDefault();
      else onClick?.();
    },
  };
}
