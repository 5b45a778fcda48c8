import { useEffect, useState } from 'react';

// "updated N s ago" for the summary shown, counting on by itself.
export function UpdatedAgo({ at }: { at: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, []);
  if (at === 0) return null;
  const seconds = Math.max(0, Math.floor((now - at) / 1_000));
  const text = seconds < 120 ? `${seconds} s` : `${Math.floor(seconds / 60)} min`;
  return (
    <p data-testid="updated-ago" className="text-xs text-soft">
      updated {text} ago
    </p>
  );
}
