// The red line under an item's name that shows why its last action failed.
export function ItemError({ error }: { error: string }) {
  if (error === '') return null;
  return (
    <p role="alert" className="mt-1 text-xs wrap-break-word text-bad">
      {error}
    </p>
  );
}
