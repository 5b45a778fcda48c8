import { ApiError } from './api';

// A failure as the page tells it: one plain sentence, and the text that the
// server (or the browser) gave, kept as a detail.
export interface Failure {
  text: string;
  detail: string;
}

// `refuser`: who turns an action down with a 500 (systemd for units,
// PackageKit for packages); the server's text then says why.
export function describeFailure(err: unknown, refuser = 'systemd'): Failure {
  const detail = (err instanceof Error ? err.message : typeof err === 'string' ? err : '').trim();
  if (!(err instanceof ApiError)) return { text: 'The page could not make the request.', detail };
  switch (err.kind) {
    case 'unreachable':
      return { text: 'Tarnwick is not answering.', detail };
    case 'unreadable':
      return { text: "Tarnwick's reply could not be read.", detail };
    case 'status':
      return { text: statusSentence(err.status, refuser), detail };
  }
}

function statusSentence(status: number, refuser: string): string {
  if (status === 400 || status === 404) return 'Tarnwick refused the request.';
  if (status === 403) return 'This token may not do that.';
  if (status === 409) return 'It cannot be done in its current state.';
  if (status === 500) return `${refuser} refused it.`;
  if (status === 502 || status === 503 || status === 504) return 'Tarnwick could not answer just now.';
  return `Tarnwick answered with an error (${status}).`;
}
