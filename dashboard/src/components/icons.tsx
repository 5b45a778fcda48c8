import type { ReactNode } from 'react';

// The dashboard's icons: shapes on a 24-unit square, stroked in the text's
// colour (the `icon` rule in index.css). A page of rows draws about a hundred
// of them at once, so each is one plain svg element around shapes made once,
// with no per-drawing work beyond its size and classes.
//
// The shapes are Lucide's (lucide.dev), under the ISC licence:
//   Copyright (c) 2026 Lucide Icons and Contributors
//   Permission to use, copy, modify, and/or distribute this software for any
//   purpose with or without fee is hereby granted, provided that the above
//   copyright notice and this permission notice appear in all copies.
//   THE SOFTWARE IS PROVIDED "AS IS" AND THE AUTHOR DISCLAIMS ALL WARRANTIES
//   WITH REGARD TO THIS SOFTWARE INCLUDING ALL IMPLIED WARRANTIES OF
//   MERCHANTABILITY AND FITNESS. IN NO EVENT SHALL THE AUTHOR BE LIABLE FOR
//   ANY SPECIAL, DIRECT, INDIRECT, OR CONSEQUENTIAL DAMAGES OR ANY DAMAGES
//   WHATSOEVER RESULTING FROM LOSS OF USE, DATA OR PROFITS, WHETHER IN AN
//   ACTION OF CONTRACT, NEGLIGENCE OR OTHER TORTIOUS ACTION, ARISING OUT OF
//   OR IN CONNECTION WITH THE USE OR PERFORMANCE OF THIS SOFTWARE.

export interface IconProps {
  // Width and height in CSS pixels.
  size: number;
  className?: string;
  // An icon with a label says something of its own; one without is
  // decoration next to a text that says it, hidden from screen readers.
  'aria-label'?: string;
}

export type IconComponent = (props: IconProps) => ReactNode;

function icon(shape: ReactNode): IconComponent {
  return function DrawnIcon({ size, className, 'aria-label': label }: IconProps) {
    return (
      <svg
        width={size}
        height={size}
        viewBox="0 0 24 24"
        className={className === undefined ? 'icon' : `icon ${className}`}
        aria-label={label}
        aria-hidden={label === undefined ? 'true' : undefined}
      >
        {shape}
      </svg>
    );
  };
}

const circle = <circle cx="12" cy="12" r="10" />;

export const ChevronDown = icon(<path d="m6 9 6 6 6-6" />);
export const ChevronUp = icon(<path d="m18 15-6-6-6 6" />);
export const CircleArrowUp = icon(
  <>
    {circle}
    <path d="m16 12-4-4-4 4" />
    <path d="M12 16V8" />
  </>,
);
export const CircleCheck = icon(
  <>
    {circle}
    <path d="m16 9-5.5 5.5L8 12" />
  </>,
);
export const CircleHelp = icon(
  <>
    {circle}
    <path d="M9 9.5a3 2.5 0 0 1 6 0c0 2-2 2-3 3.5" />
    <path d="M12 17h.01" />
  </>,
);
export const CircleMinus = icon(
  <>
    {circle}
    <path d="M8 12h8" />
  </>,
);
export const Clock = icon(
  <>
    {circle}
    <path d="M12 6v6l4 2" />
  </>,
);
export const Info = icon(
  <>
    {circle}
    <path d="M12 16v-4" />
    <path d="M12 8h.01" />
  </>,
);
export const LogOut = icon(
  <>
    <path d="m16 17 5-5-5-5" />
    <path d="M21 12H9" />
    <path d="M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4" />
  </>,
);
export const Play = icon(<path d="M5 5a2 2 0 0 1 3.008-1.728l11.997 6.998a2 2 0 0 1 .003 3.458l-12 7A2 2 0 0 1 5 19z" />);
export const RefreshCw = icon(
  <>
    <path d="M3 12a9 9 0 0 1 9-9 9.75 9.75 0 0 1 6.74 2.74L21 8" />
    <path d="M21 3v5h-5" />
    <path d="M21 12a9 9 0 0 1-9 9 9.75 9.75 0 0 1-6.74-2.74L3 16" />
    <path d="M8 16H3v5" />
  </>,
);
export const RotateCw = icon(
  <>
    <path d="M21 12a9 9 0 1 1-9-9c2.52 0 4.93 1 6.74 2.74L21 8" />
    <path d="M21 3v5h-5" />
  </>,
);
export const Square = icon(<rect width="18" height="18" x="3" y="3" rx="2" />);
export const X = icon(
  <>
    <path d="M18 6 6 18" />
    <path d="m6 6 12 12" />
  </>,
);
export const MoreHorizontal = icon(
  <>
    <circle cx="12" cy="12" r="1" />
    <circle cx="19" cy="12" r="1" />
    <circle cx="5" cy="12" r="1" />
  </>,
);
export const TriangleAlert = icon(
  <>
    <path d="m21.73 18-8-14a2 2 0 0 0-3.48 0l-8 14A2 2 0 0 0 4 21h16a2 2 0 0 0 1.73-3" />
    <path d="M12 9v4" />
    <path d="M12 17h.01" />
  </>,
);
export const CircleX = icon(
  <>
    {circle}
    <path d="m15 9-6 6" />
    <path d="m9 9 6 6" />
  </>,
);
