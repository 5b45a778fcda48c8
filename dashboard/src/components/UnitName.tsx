import { Fragment } from 'react';

// On narrow screens a unit name wraps best before its suffix or instance
// ("tw-active" / ".service"), so offer break points there.
export function UnitName({ name }: { name: string }) {
  const parts = name.split(/(?=[.@])/);
  return (
    <span data-unit-name className="min-w-0 font-mono text-sm wrap-break-word text-fg">
      {parts.map((part, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {part}
        </Fragment>
      ))}
    </span>
  );
}
