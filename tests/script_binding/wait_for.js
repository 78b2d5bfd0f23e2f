'use strict';
// Polls |predicate| on timers (which also keep the event loop alive: the
// bridge itself does not) until it holds; fails after |timeoutMs|, which is
// generous: the checks are about what arrives, not how fast.
async function waitFor(predicate, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

module.exports = { waitFor };
