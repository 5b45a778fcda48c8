import { getToken } from './token';

// The dashboard's first requests, sent by a small script of its own that the
// page loads next to the main one (src/early.ts): it runs as soon as it is
// read, while the main script is still being compiled, so that on a slow link
// the summary arrives while the page starts instead of one round trip after
// it. Each reply is taken once, by the first request for its path, in place
// of sending that request again; a reply nobody takes goes with the page.

// What the dashboard asks for when it opens, none depending on another. The
// summary, which the rows are drawn from, goes first and alone: replies that
// arrive together share a slow link, and the small rest would hold up the
// rows. The rest follow once the summary's reply has begun to arrive (or its
// request has failed), or after REST_AFTER_MS if the server is slow to
// answer it, whichever comes first.
export const FIRST_REQUESTS = ['/api/status', '/api/host', '/api/jobs', '/api/packages'];
export const REST_AFTER_MS = 150;

const sent = new Map<string, Promise<Response>>();
let sentWith: string | null = null;

export function sendFirstRequests(): void {
  // Only the dashboard itself asks for these; the sign-in screen asks nothing.
  sentWith = getToken();
  if (location.pathname !== '/' || sentWith === null) return;
  const headers = { 'Content-Type': 'application/json', Authorization: `Bearer ${sentWith}` };
  const [first, ...rest] = FIRST_REQUESTS;
  const summary = fetch(first, { headers });
  // A failure is for the request that takes the reply to see.
  summary.catch(() => {});
  sent.set(first, summary);
  const summaryBegun = new Promise<void>((begun) => {
    summary.then(
      () => begun(),
      () => begun(),
    );
    setTimeout(begun, REST_AFTER_MS);
  });
  // Held in the same place at once, so that a request for one of these made
  // before it leaves waits for it instead of sending it a second time.
  for (const path of rest) {
    const reply = summaryBegun.then(() => fetch(path, { headers }));
    reply.catch(() => {});
    sent.set(path, reply);
  }
}

// The reply to a plain GET of `path` sent early with `token`, once.
export function takeEarlyReply(path: string, token: string | null): Promise<Response> | undefined {
  const reply = sent.get(path);
  sent.delete(path);
  // Signed in again with another token since: that reply is not this one's.
  return reply !== undefined && token === sentWith ? reply : undefined;
}
