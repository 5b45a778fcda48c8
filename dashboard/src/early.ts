import { sendFirstRequests } from './lib/early';

// The page's first script: it only sends the first requests (see lib/early.ts).
// The main script imports it as well; a module runs once per page however
// often it is named, so they go out once, from whichever script runs first.
sendFirstRequests();
