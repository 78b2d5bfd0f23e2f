'use strict';
// Preloaded into a program (node --expose-gc --require forced_gc.js
// program.js) to collect garbage every 20 ms while it runs: an object that
// only the module holds, and the module holds listeners weakly, goes within
// moments instead of at some collection minutes into a long run.
if (typeof global.gc !== 'function') throw new Error('forced_gc.js needs node --expose-gc');
setInterval(() => global.gc(), 20).unref();
