import { defineConfig } from 'vitest/config';

// The end-to-end run drives one real server and one real browser at a time
// against the shared system-under-test box, so nothing runs in parallel.
export default defineConfig({
  test: {
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 90_000,
    hookTimeout: 60_000,
  },
});
